#include "gui/server_marketplace/components.hpp"

namespace ostrel::gui::server_marketplace {

MarketplaceItem MarketplaceItem::new_component(std::string text, std::string path) {
    MarketplaceItem item;
    item.id = text;
    item.name = std::move(text);
    item.source = "tenant";
    item.path = std::move(path);
    return item;
}

}  // namespace ostrel::gui::server_marketplace
