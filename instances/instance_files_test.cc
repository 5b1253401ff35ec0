// The five instance functions against the real file system and recorded
// command lines; inside the sandbox only (see sandbox_test_support.h).
#include "instances/instance_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "instances/instance_paths.h"
#include "instances/sandbox_test_support.h"

namespace {
using namespace sandbox_test;
using kovrin::Exchange;
using kovrin::instances::configuration_file;
using kovrin::instances::instance_directory;
using kovrin::instances::unit_file;
using strings = std::vector<std::string>;

class InstanceFilesInSandbox : public ::testing::Test {
protected:
    void SetUp() override {
        SKIP_OUTSIDE_SANDBOX();
        clear_log();
    }

    // Runs `action` with standard output captured; returns its result and
    // keeps the progress line texts.
    template <typename F>
    std::string captured(F action) {
        ::testing::internal::CaptureStdout();
        std::string result = action();
        std::fflush(stdout);
        progress = progress_lines(::testing::internal::GetCapturedStdout());
        return result;
    }

    // An instance directory with a hand-written configuration file.
    static void hand_made(const std::string& id, const std::string& text) {
        ::mkdir(instance_directory(id).c_str(), 0700);
        put(configuration_file(id), text);
    }

    strings progress;
};

const strings CREATION_PROGRESS = {"Creating instance's working directory...",
                                   "Writing instance's configuration file...",
                                   "Writing daemon's configuration file..."};

TEST_F(InstanceFilesInSandbox, AddCoreWritesTheExampleInstance) {
    EXPECT_EQ(captured([] { return kovrin::add_core("c1", 45001, 3, "x", "", ""); }), "");

    EXPECT_EQ(slurp("/etc/kovrin-ng/c1/configuration.json"),
              R"({"app":2,"comment":"x","id":"c1","port":45001,"unit_id":3})");
    EXPECT_EQ(mode_of("/etc/kovrin-ng/c1"), 0700);
    EXPECT_EQ(mode_of("/etc/kovrin-ng/c1/configuration.json"), 0600);
    EXPECT_EQ(lines_of(slurp("/usr/lib/systemd/system/kovrin-c1.service")),
              (strings{"[Unit]", "Description=x", "[Service]", "ExecStart=/usr/bin/zq-core --run c1",
                       "WorkingDirectory=/etc/kovrin-ng/c1/", "Type=idle", "KillMode=process",
                       "User=root", "Restart=always", "RestartSec=3", "[Install]",
                       "WantedBy=multi-user.target"}));
    EXPECT_EQ(mode_of("/usr/lib/systemd/system/kovrin-c1.service"), 0644);
    EXPECT_EQ(sudo_lines(), strings{"sudo systemctl daemon-reload"});
    EXPECT_EQ(progress, CREATION_PROGRESS);
}

TEST_F(InstanceFilesInSandbox, AddCoreUsersAndZeroValues) {
    struct row {
        const char* id;
        int unit_id;
        const char *comment, *user, *password, *expected;
    };
    const row rows[] = {
        {"u0", 0, "", "", "secret", R"({"app":2,"comment":"","id":"u0","port":45002,"unit_id":0})"},
        {"u1", 4, "c", "bob", "pa\"ss",
         R"({"app":2,"comment":"c","id":"u1","port":45002,"unit_id":4,"users":{"bob":"pa\"ss"}})"},
        {"u2", 5, "Ü", "Zoë", "",
         "{\"app\":2,\"comment\":\"Ü\",\"id\":\"u2\",\"port\":45002,\"unit_id\":5,\"users\":{\"Zoë\":\"\"}}"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(kovrin::add_core(r.id, 45002, r.unit_id, r.comment, r.user, r.password), "");
        EXPECT_EQ(slurp(configuration_file(r.id)), r.expected);
        EXPECT_EQ(lines_of(slurp(unit_file(r.id)))[1], std::string("Description=") + r.comment);
    }
}

TEST_F(InstanceFilesInSandbox, AddAdapterStoresCredentialsAlwaysAndGatewaysWhenGiven) {
    struct row {
        const char* id;
        Exchange exchange;
        const char *key, *rest, *priv, *pub, *account, *expected;
    };
    const row rows[] = {
        {"a1", Exchange::OKX, "key1", "rest.example", "wss-priv.example", "wss-pub.example", "acct-1",
         R"({"EG_rest_api":"rest.example","EG_websocket_private_api":"wss-priv.example",)"
         R"("EG_websocket_public_api":"wss-pub.example","api_key":"key1","api_passphrase":"pass",)"
         R"("api_secret":"sec","app":3,"comment":"adp","exchange":1,"id":"a1","port":45010,)"
         R"("symbol_account":"acct-1","ticker":"BTC-USDT"})"},
        {"a2", Exchange::Bybit, "novalue", "", "", "", "",
         R"({"api_key":"novalue","api_passphrase":"pass","api_secret":"sec","app":3,)"
         R"("comment":"adp","exchange":3,"id":"a2","port":45010,"ticker":"BTC-USDT"})"},
        {"a3", Exchange::Uniswap, "", "", "", "wss-pub.example", "",
         R"({"EG_websocket_public_api":"wss-pub.example","api_key":"","api_passphrase":"pass",)"
         R"("api_secret":"sec","app":3,"comment":"adp","exchange":4,"id":"a3","port":45010,)"
         R"("ticker":"BTC-USDT"})"},
    };
    for (const auto& r : rows) {
        clear_log();
        EXPECT_EQ(captured([&] {
                      return kovrin::add_adapter(r.id, 45010, "adp", r.exchange, "BTC-USDT", r.key,
                                                 "pass", "sec", r.rest, r.priv, r.pub, r.account);
                  }),
                  "");
        EXPECT_EQ(slurp(configuration_file(r.id)), r.expected);
        EXPECT_EQ(lines_of(slurp(unit_file(r.id)))[3],
                  std::string("ExecStart=/usr/bin/zq-adapter --run ") + r.id);
        EXPECT_EQ(sudo_lines(), strings{"sudo systemctl daemon-reload"});
        EXPECT_EQ(progress, CREATION_PROGRESS);
    }
}

TEST_F(InstanceFilesInSandbox, EditAdapterKeepsNovalueCredentialsAndForeignMembers) {
    hand_made("e1", R"({ "id": "e1", "app": 3, "account": "acc", "adapter_a_host": "h",)"
                    R"( "api_key": "old-k", "api_passphrase": "old-p", "api_secret": "old-s",)"
                    R"( "EG_rest_api": "old-rest", "port": 1 })");
    ::chmod(configuration_file("e1").c_str(), 0644);
    EXPECT_EQ(captured([] {
                  return kovrin::edit_adapter("e1", 45031, "new", Exchange::Bitmex, "XBT", "new-k",
                                              "novalue", "novalue", "", "priv2", "pub2", "acct2");
              }),
              "");
    EXPECT_EQ(slurp(configuration_file("e1")),
              R"({"EG_rest_api":"","EG_websocket_private_api":"priv2","EG_websocket_public_api":"pub2",)"
              R"("account":"acc","adapter_a_host":"h","api_key":"new-k","api_passphrase":"old-p",)"
              R"("api_secret":"old-s","app":3,"comment":"new","exchange":2,"id":"e1","port":45031,)"
              R"("symbol_account":"acct2","ticker":"XBT"})");
    EXPECT_EQ(mode_of(configuration_file("e1")), 0600);
    EXPECT_EQ(sudo_lines(), strings{"sudo service kovrin-e1 restart"});
    EXPECT_TRUE(progress.empty());

    // A credential that was never stored stays absent under "novalue".
    hand_made("e2", R"({"app":3,"id":"e2"})");
    EXPECT_EQ(kovrin::edit_adapter("e2", 2, "", Exchange::OKX, "", "novalue", "novalue", "novalue",
                                   "", "", "", ""),
              "");
    EXPECT_EQ(slurp(configuration_file("e2")),
              R"({"EG_rest_api":"","EG_websocket_private_api":"","EG_websocket_public_api":"",)"
              R"("app":3,"comment":"","exchange":1,"id":"e2","port":2,"symbol_account":"","ticker":""})");
}

TEST_F(InstanceFilesInSandbox, EditCoreSetsThreeMembersAndKeepsTheRest) {
    hand_made("e3", R"({"app":2,"id":"e3","port":1,"unit_id":1,"comment":"old",)"
                    R"("adapter_a_host":"10.0.0.1","adapter_a_port":45100,"users":{"u":"p"}})");
    EXPECT_EQ(kovrin::edit_core("e3", 45005, 7, "new"), "");
    EXPECT_EQ(slurp(configuration_file("e3")),
              R"({"adapter_a_host":"10.0.0.1","adapter_a_port":45100,"app":2,"comment":"new",)"
              R"("id":"e3","port":45005,"unit_id":7,"users":{"u":"p"}})");
    EXPECT_EQ(sudo_lines(), strings{"sudo service kovrin-e3 restart"});
    EXPECT_FALSE(present(unit_file("e3"))) << "an update never writes the unit";
}

TEST_F(InstanceFilesInSandbox, AFailedUpdateLeavesTheFileAndRunsNothing) {
    struct row {
        const char* id;
        const char* content;  // nullptr: directory without a file; "-": no directory
        const char* comment;
        std::string expected_start;
    };
    const std::string file = "/etc/kovrin-ng/f1/configuration.json";
    const row rows[] = {
        {"f0", "-", "c", "Can't read instance's configuration file \"/etc/kovrin-ng/f0/configuration.json\""},
        {"f1", nullptr, "c", "Can't read instance's configuration file \"" + file + "\""},
        {"f2", "{\"app\":2,", "c",
         "Error while parsing the instance's configuration file \"/etc/kovrin-ng/f2/configuration.json\"\r"
         "[json.exception.parse_error.101]"},
        {"f3", "/* note */ {\"app\":2}", "c",
         "Error while parsing the instance's configuration file \"/etc/kovrin-ng/f3/configuration.json\"\r"
         "[json.exception.parse_error.101]"},
        {"f4", "[1,2]", "c",
         "Error while parsing the instance's configuration file \"/etc/kovrin-ng/f4/configuration.json\"\r"
         "The top level is not a JSON object"},
        {"f5", "{\"app\":2,\"id\":\"f5\"}", "not utf-8 \xff",
         "Can't write instance's configuration file \"/etc/kovrin-ng/f5/configuration.json\"\r"
         "[json.exception.type_error.316] invalid UTF-8"},
    };
    for (const auto& r : rows) {
        clear_log();
        if (r.content == nullptr || std::string(r.content) != "-") ::mkdir(instance_directory(r.id).c_str(), 0700);
        if (r.content != nullptr && std::string(r.content) != "-") put(configuration_file(r.id), r.content);
        const std::string before = slurp(configuration_file(r.id));
        for (const std::string& result :
             {kovrin::edit_core(r.id, 1, 1, r.comment),
              kovrin::edit_adapter(r.id, 1, r.comment, Exchange::OKX, "", "", "", "", "", "", "", "")}) {
            EXPECT_EQ(result.substr(0, r.expected_start.size()), r.expected_start) << r.id;
        }
        EXPECT_EQ(slurp(configuration_file(r.id)), before) << r.id;
        EXPECT_TRUE(sudo_lines().empty()) << r.id;
    }
}

TEST_F(InstanceFilesInSandbox, CreationRefusesAnExistingDirectory) {
    hand_made("x1", "keep");
    for (const std::string& result :
         {captured([] { return kovrin::add_core("x1", 1, 1, "c", "", ""); }),
          captured([] {
              return kovrin::add_adapter("x1", 1, "c", Exchange::OKX, "", "", "", "", "", "", "", "");
          })}) {
        EXPECT_EQ(result, "Can't create directory \"/etc/kovrin-ng/x1/\"");
        EXPECT_EQ(progress, strings{"Creating instance's working directory..."});
    }
    EXPECT_EQ(slurp(configuration_file("x1")), "keep");
    EXPECT_FALSE(present(unit_file("x1")));
    EXPECT_TRUE(sudo_lines().empty());
}

TEST_F(InstanceFilesInSandbox, FileSystemFailuresAreReturnedAndStopTheCreation) {
    // No installation root: nothing after the directory is attempted.
    ASSERT_EQ(::rename("/etc/kovrin-ng", "/etc/kovrin-ng.away"), 0);
    const std::string no_root = kovrin::add_core("r1", 1, 1, "c", "", "");
    ::rename("/etc/kovrin-ng.away", "/etc/kovrin-ng");
    EXPECT_EQ(no_root, "Can't create directory \"/etc/kovrin-ng/r1/\": No such file or directory");
    EXPECT_FALSE(present(unit_file("r1")));
    EXPECT_TRUE(sudo_lines().empty());

    // A unit directory that refuses new files: no daemon-reload after it.
    int status = 0;
    shell("chattr +i /usr/lib/systemd/system", status);
    ASSERT_EQ(status, 0);
    const std::string no_unit = kovrin::add_adapter("r2", 1, "c", Exchange::OKX, "", "", "", "", "",
                                                    "", "", "");
    shell("chattr -i /usr/lib/systemd/system", status);
    EXPECT_EQ(no_unit,
              "Can't write \"/usr/lib/systemd/system/kovrin-r2.service\": Operation not permitted");
    EXPECT_TRUE(sudo_lines().empty());

    // A directory that cannot be removed ends kill with its reason.
    ASSERT_EQ(kovrin::add_core("r3", 1, 1, "c", "", ""), "");
    put("/etc/kovrin-ng/r3/pinned", "");
    shell("chattr +i /etc/kovrin-ng/r3/pinned", status);
    const std::string pinned = kovrin::kill("r3");
    shell("chattr -i /etc/kovrin-ng/r3/pinned", status);
    EXPECT_EQ(pinned, "Can't remove directory \"/etc/kovrin-ng/r3/\": Operation not permitted");
}

// A systemctl that records, besides its arguments, whether the unit file and
// the instance directory still exist when it runs.
void probing_systemctl(const std::string& id) {
    const std::string dir = "/var/tmp/zq-probe";
    ::mkdir(dir.c_str(), 0755);
    put(dir + "/systemctl",
        "#!/bin/sh\n"
        "u=no; d=no\n"
        "[ -e " + unit_file(id) + " ] && u=yes\n"
        "[ -d " + instance_directory(id) + " ] && d=yes\n"
        "echo \"$* unit=$u dir=$d\" >> " + dir + "/probe.log\n");
    ::chmod((dir + "/systemctl").c_str(), 0755);
    ::unlink((dir + "/probe.log").c_str());
    ::setenv("PATH", (dir + ":" + std::getenv("PATH")).c_str(), 1);
}

TEST_F(InstanceFilesInSandbox, KillStopsDisablesRemovesTheUnitReloadsThenRemovesTheDirectory) {
    ASSERT_EQ(kovrin::add_core("k1", 1, 1, "c", "", ""), "");
    const std::string saved_path = std::getenv("PATH");
    probing_systemctl("k1");
    clear_log();
    EXPECT_EQ(captured([] { return kovrin::kill("k1"); }), "");
    ::setenv("PATH", saved_path.c_str(), 1);

    EXPECT_EQ(sudo_lines(), (strings{"sudo systemctl stop kovrin-k1", "sudo systemctl disable kovrin-k1",
                                     "sudo systemctl daemon-reload"}));
    EXPECT_EQ(lines_of(slurp("/var/tmp/zq-probe/probe.log")),
              (strings{"stop kovrin-k1 unit=yes dir=yes", "disable kovrin-k1 unit=yes dir=yes",
                       "daemon-reload unit=no dir=yes"}));
    EXPECT_FALSE(present(unit_file("k1")));
    EXPECT_FALSE(present("/etc/kovrin-ng/k1"));
    EXPECT_EQ(progress, (strings{"Removing app instance k1...", "Terminating daemon...",
                                 "Removing daemon's configuration file..."}));
}

TEST_F(InstanceFilesInSandbox, KillOfAnInstanceAlreadyGoneStillRunsTheThreeCommands) {
    EXPECT_EQ(kovrin::kill("gone1"), "");
    EXPECT_EQ(sudo_lines(), (strings{"sudo systemctl stop kovrin-gone1", "sudo systemctl disable kovrin-gone1",
                                     "sudo systemctl daemon-reload"}));
}

TEST_F(InstanceFilesInSandbox, KillRemovesALinkButNeverWhatItPointsTo) {
    ::mkdir("/var/victim", 0755);
    put("/var/victim/precious", "data");
    ASSERT_EQ(::symlink("/var/victim", "/etc/kovrin-ng/evil"), 0);
    EXPECT_EQ(kovrin::kill("evil"), "");
    EXPECT_EQ(slurp("/var/victim/precious"), "data");
    EXPECT_FALSE(present("/etc/kovrin-ng/evil"));
}

}  // namespace
