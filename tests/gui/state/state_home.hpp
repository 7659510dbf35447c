// A GUI state built the way the GUI run builds it: a real application context over a private
// HOME and XDG tree, then GuiState::create (defaults, start-up faults, one reload).
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "config/store/store.hpp"
#include "context.hpp"
#include "gui/state.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::testing {

class GuiStateHome : public ::testing::Test {
protected:
    std::shared_ptr<const context::OstrelContext> make_context() {
        auto store = std::make_shared<config::store::RegistryPolicyStore>(
            config::store::StoreLayout{dir / "machine", dir / "user", "SOFTWARE\\Policies\\test"});
        auto context = context::OstrelContext::create(context::ProxyMode::Attach, std::move(store));
        EXPECT_TRUE(context);
        return std::move(*context);
    }

    TempDir dir;
    ScopedHome home{dir};
    std::shared_ptr<const context::OstrelContext> context = make_context();
    std::shared_ptr<ostrel::gui::state::GuiState> shared = ostrel::gui::state::GuiState::create(context);
};

}  // namespace ostrel::testing
