#include "net/proxy.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include <boost/asio/ip/address.hpp>

#include "identifiers/text.hpp"

namespace ostrel::net {

namespace ip = boost::asio::ip;
using identifiers::ascii_iequals;
using identifiers::trim_unicode;

namespace {

std::optional<std::string> variable(const platform::Environment& env, std::string_view lower) {
    if (auto value = env.get(lower)) return value;
    std::string upper(lower);
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return env.get(upper);
}

std::optional<ip::address> address_literal(std::string_view text) {
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    boost::system::error_code ec;
    auto address = ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    return address;
}

// True when the first `bits` bits of both addresses (of one family) agree.
bool same_prefix(const ip::address& a, const ip::address& b, unsigned bits) {
    if (a.is_v4() != b.is_v4()) return false;
    auto compare = [bits](const auto& x, const auto& y) {
        if (bits > x.size() * 8) return false;
        for (unsigned i = 0; i < bits; ++i) {
            const unsigned mask = 0x80u >> (i % 8);
            if ((x[i / 8] & mask) != (y[i / 8] & mask)) return false;
        }
        return true;
    };
    return a.is_v4() ? compare(a.to_v4().to_bytes(), b.to_v4().to_bytes())
                     : compare(a.to_v6().to_bytes(), b.to_v6().to_bytes());
}

bool is_loopback(std::string_view host, const std::optional<ip::address>& address) {
    return ascii_iequals(host, "localhost") || (address && address->is_loopback());
}

bool entry_matches(std::string_view entry, std::string_view host, const std::optional<ip::address>& address) {
    if (entry == "*") return true;
    if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
        const auto network = address_literal(entry.substr(0, slash));
        const auto bits_text = entry.substr(slash + 1);
        unsigned bits = 0;
        const auto [end, ec] = std::from_chars(bits_text.data(), bits_text.data() + bits_text.size(), bits);
        if (!network || !address || ec != std::errc{} || end != bits_text.data() + bits_text.size()) return false;
        return same_prefix(*network, *address, bits);
    }
    if (const auto literal = address_literal(entry)) return address && *literal == *address;
    if (entry.starts_with("*.")) entry.remove_prefix(2);
    else if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) return false;
    if (ascii_iequals(host, entry)) return true;
    return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
           ascii_iequals(host.substr(host.size() - entry.size()), entry);
}

}  // namespace

ProxySettings ProxySettings::from_environment(const platform::Environment& env) {
    ProxySettings settings;
    const auto all = variable(env, "all_proxy");
    settings.http = variable(env, "http_proxy");
    if (!settings.http) settings.http = all;
    settings.https = variable(env, "https_proxy");
    if (!settings.https) settings.https = all;
    if (const auto list = variable(env, "no_proxy")) {
        std::string_view rest = *list;
        while (!rest.empty()) {
            const auto comma = rest.find(',');
            const auto entry = trim_unicode(rest.substr(0, comma));
            if (!entry.empty()) settings.no_proxy.emplace_back(entry);
            rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        }
    }
    return settings;
}

std::optional<std::string> ProxySettings::for_url(std::string_view scheme, std::string_view host) const {
    const auto& proxy = ascii_iequals(scheme, "https") ? https : http;
    if (!proxy || !(ascii_iequals(scheme, "https") || ascii_iequals(scheme, "http"))) return std::nullopt;
    const auto address = address_literal(host);
    if (is_loopback(host, address)) return std::nullopt;
    if (std::ranges::any_of(no_proxy, [&](const std::string& e) { return entry_matches(e, host, address); }))
        return std::nullopt;
    return proxy;
}

}  // namespace ostrel::net
