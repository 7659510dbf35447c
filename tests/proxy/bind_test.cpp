/*
 * Checks how a bound port is recorded on disk, and how that record shapes the list of ports to
 * try. Each fixture test gets its own config home through an Env value, so the process environment
 * stays untouched. Tests either plant a JSON record by hand and read it back, or let
 * write_port_record produce one and then inspect or remove it.
 */
#include "proxy/bind.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "proxy/identity.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::proxy::bind {
namespace {

using testing::read_file;
using testing::write_file;

class PortRecordFile : public ::testing::Test {
protected:
    // Declaration order matters: env is built from tmp, and path from env.
    testing::TempDir tmp;
    Env env{{{"XDG_CONFIG_HOME", (tmp / "config").string()}}};
    fs::path path = *proxy_port_path(env);

    void record(std::string_view json) { write_file(path, json); }
    // The pid is fixed at 1, so a planted record looks like the work of another process. The
    // removal test depends on that.
    static std::string record_json(std::uint16_t port, std::string_view install_id, std::uint32_t schema = 1) {
        return nlohmann::ordered_json{{"schema", schema},       {"port", port},
                                      {"pid", 1},               {"install_id", install_id},
                                      {"config_dir", "/c"},     {"bound_at_unix", 1},
                                      {"version", "1.0.0"}}
            .dump();
    }
};

TEST_F(PortRecordFile, RecordedPortComesFirstWithoutDuplicates) {
    fs::create_directories(path.parent_path());
    record(record_json(48220, "inst1"));
    // 48220 moves to the front and is dropped from its usual place between 48219 and 48221, so the
    // list still has ten entries.
    EXPECT_EQ(candidate_ports("inst1", {}, env).value(),
              (std::vector<std::uint16_t>{48220, 48217, 48218, 48219, 48221, 48222, 48223, 48224, 48225, 48226}));
    EXPECT_EQ(fixed_candidates(), (std::vector<std::uint16_t>{48217, 48218, 48219, 48220, 48221, 48222, 48223, 48224,
                                                               48225, 48226}));
}

TEST_F(PortRecordFile, AnotherInstallsRecordCountsAsNone) {
    fs::create_directories(path.parent_path());
    record(record_json(48220, "inst1"));
    for (const auto* id : {"inst2", "unknown", ""}) {
        EXPECT_EQ(read_port_record(id, {}, env).value(), std::nullopt) << id;
        EXPECT_EQ(candidate_ports(id, {}, env).value(), fixed_candidates()) << id;
    }
    // Here the ids on both sides are equal, yet the record is still ignored: "unknown" does not
    // identify an install.
    record(record_json(48220, "unknown"));
    EXPECT_EQ(read_port_record("unknown", {}, env).value(), std::nullopt);
}

TEST_F(PortRecordFile, BadRecordsAreErrorsNamingThePath) {
    fs::create_directories(path.parent_path());
    struct Case {
        std::string json;
        std::string error;
    };
    auto without_bound = nlohmann::json::parse(record_json(48217, "inst1"));
    without_bound.erase("bound_at_unix");
    // The install id matches in each case, so the error comes from the content. A damaged record
    // is reported, whereas another install's record is passed over.
    for (const auto& c : {Case{record_json(48217, "inst1", 2), path.string() + ": unsupported port record schema 2"},
                          Case{record_json(8080, "inst1"), path.string() + ": port outside supported range"},
                          Case{without_bound.dump(), "parse " + path.string() + ": missing field `bound_at_unix`"}}) {
        record(c.json);
        const auto read = candidate_ports("inst1", {}, env);
        ASSERT_FALSE(read) << c.json;
        EXPECT_EQ(read.error().text(), c.error);
    }
}

TEST(PortRecordPath, NoConfigHomeIsUnresolvable) {
    const Env bare{{}};
    EXPECT_EQ(read_port_record("inst1", {}, bare).error().text(), "proxy port path unresolvable");
    EXPECT_EQ(remove_own_port_record("inst1", {}, bare).error().text(), "proxy port path unresolvable");
    EXPECT_EQ(write_port_record(48217, "inst1", bare).error().text(), "no config dir");
}

TEST_F(PortRecordFile, WrittenRecordIsPrettyPrivateAndReadsBack) {
    ASSERT_TRUE(write_port_record(48219, "inst1", env));
    const auto text = read_file(path);
    EXPECT_EQ(testing::mode_of(path), 0600u);
    // An ordered parse keeps the keys as they stand in the file; plain json would sort them and
    // hide a change of order.
    const auto json = nlohmann::ordered_json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "port", "pid", "install_id", "config_dir", "bound_at_unix",
                                              "version"}));
    // Dumping again with an indent of two must give the same bytes, which also rules out a
    // trailing newline.
    EXPECT_EQ(text, json.dump(2));
    const auto read = read_port_record("inst1", {}, env).value();
    ASSERT_TRUE(read);
    EXPECT_EQ(read->port, 48219);
    EXPECT_EQ(read->pid, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(read->config_dir, identity::config_dir_display(env));
}

TEST_F(PortRecordFile, OnlyTheWritingProcessRemovesItsRecord) {
    fs::create_directories(path.parent_path());
    record(record_json(48217, "inst1"));  // pid 1
    // Leaving a foreign record in place counts as success, so only the file check shows that
    // nothing was deleted.
    ASSERT_TRUE(remove_own_port_record("inst1", {}, env));
    EXPECT_TRUE(fs::exists(path));
    ASSERT_TRUE(write_port_record(48217, "inst1", env));
    ASSERT_TRUE(remove_own_port_record("inst1", {}, env));
    EXPECT_FALSE(fs::exists(path));
    // Removing a record that is already gone succeeds too.
    EXPECT_TRUE(remove_own_port_record("inst1", {}, env));
}

}  // namespace
}  // namespace ostrel::proxy::bind
