/*
 * Turns the proxy environment variables into settings, then picks a proxy or a direct connection
 * for one URL at a time. The host is parsed as an address once, and that optional address travels
 * beside the host text: address rules compare the first, name rules the second. No name is
 * resolved here, so a range in no_proxy cannot match a host given by name. The loopback test comes
 * before the no_proxy list and does not depend on it.
 */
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

// "[::1]" and "::1" give the same value. The error_code overload makes text that is no address
// yield nothing instead of throwing.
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
        // A length beyond the address width (33 for IPv4) matches nothing, which also keeps the
        // index below in range; zero bits match the whole family.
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

// An IPv4 address in any of the numeric forms resolvers accept: one to four parts, each
// decimal, octal (leading "0") or hexadecimal ("0x"), the last filling the remaining bytes
// ("127.1", "2130706433", "0x7f.1").
std::optional<ip::address_v4> numeric_v4(std::string_view host) {
    std::uint64_t parts[4] = {};
    std::size_t count = 0;
    while (true) {
        const auto dot = host.find('.');
        auto part = host.substr(0, dot);
        // Rejects "", "1..2" and a trailing dot; the count test stops a fifth part before it is
        // written past the array.
        if (part.empty() || count == 4) return std::nullopt;
        int base = 10;
        if (part.size() > 1 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
            base = 16;
            part.remove_prefix(2);
        } else if (part.size() > 1 && part[0] == '0') {
            base = 8;
            part.remove_prefix(1);
        }
        std::uint64_t value = 0;
        // A bare "0x" counts as zero. The whole part must be consumed, so "08" fails as octal and
        // "10a" is not taken for a number.
        if (!part.empty()) {
            const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
            if (ec != std::errc{} || end != part.data() + part.size()) return std::nullopt;
        } else if (base != 16) {
            return std::nullopt;
        }
        parts[count++] = value;
        if (dot == std::string_view::npos) break;
        host.remove_prefix(dot + 1);
    }
    std::uint64_t address = 0;
    for (std::size_t i = 0; i + 1 < count; ++i) {
        if (parts[i] > 0xff) return std::nullopt;
        address |= parts[i] << (8 * (3 - i));
    }
    // Two parts leave 24 bits for the last: "127.1" becomes 127 << 24 | 1. A single part has 32,
    // hence the 64-bit shift below.
    const unsigned last_bits = 8 * static_cast<unsigned>(5 - count);
    if (parts[count - 1] >= (std::uint64_t{1} << last_bits)) return std::nullopt;
    return ip::address_v4(static_cast<ip::address_v4::uint_type>(address | parts[count - 1]));
}

// "localhost", any name under it, with or without the root's trailing ".", and every
// loopback address however it is written (127.0.0.0/8, ::1, ::ffff:127.x.x.x).
bool is_loopback(std::string_view host, const std::optional<ip::address>& address) {
    if (address) {
        if (address->is_loopback()) return true;
        // For IPv6, is_loopback knows only ::1, so a mapped address is unwrapped and judged as
        // IPv4.
        if (address->is_v6() && address->to_v6().is_v4_mapped())
            return ip::make_address_v4(ip::v4_mapped, address->to_v6()).is_loopback();
        return false;
    }
    // The dot must go before numeric_v4, which would reject "127.1." for its empty last part.
    if (host.ends_with('.')) host.remove_suffix(1);
    if (const auto v4 = numeric_v4(host)) return v4->is_loopback();
    constexpr std::string_view local = "localhost";
    return ascii_iequals(host, local) ||
           (host.size() > local.size() && host[host.size() - local.size() - 1] == '.' &&
            ascii_iequals(host.substr(host.size() - local.size()), local));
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
    // An address entry is settled here by value and never reaches the suffix match.
    if (const auto literal = address_literal(entry)) return address && *literal == *address;
    if (entry.starts_with("*.")) entry.remove_prefix(2);
    else if (entry.starts_with('.')) entry.remove_prefix(1);
    // Left empty by "." or "*."; the suffix test below would then accept any host ending in a dot.
    if (entry.empty()) return false;
    if (ascii_iequals(host, entry)) return true;
    // The size test keeps the index in range; the dot lets "a.example.com" match "example.com" but
    // not "badexample.com".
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
    // Other schemes fell to `http` above and are turned away here.
    if (!proxy || !(ascii_iequals(scheme, "https") || ascii_iequals(scheme, "http"))) return std::nullopt;
    const auto address = address_literal(host);
    if (is_loopback(host, address)) return std::nullopt;
    if (std::ranges::any_of(no_proxy, [&](const std::string& e) { return entry_matches(e, host, address); }))
        return std::nullopt;
    return proxy;
}

}  // namespace ostrel::net
