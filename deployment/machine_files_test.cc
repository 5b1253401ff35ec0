/*
 * Pins the paths and generated texts of machine_files to literal expectations, so a change to any
 * of them has to change these tests too.
 */
#include "deployment/machine_files.h"

#include <gtest/gtest.h>

namespace {
namespace machine = kovrin::deployment;

TEST(MachineConfiguration, IsCompactWithTheThreeMembersInOrder) {
    struct row {
        const char *address, *device, *os, *expected;
    };
    // The third row shows non-ASCII text kept as is, quotes escaped and an empty value kept as "".
    const row rows[] = {
        {"A", "D", "O", R"({"address":"A","device":"D","os":"O"})"},
        {"zq.example.com", "Dev box", "Debian 12",
         R"({"address":"zq.example.com","device":"Dev box","os":"Debian 12"})"},
        {"h", "Gerät \"1\"", "", "{\"address\":\"h\",\"device\":\"Gerät \\\"1\\\"\",\"os\":\"\"}"},
    };
    for (const auto& r : rows) {
        std::string text;
        EXPECT_EQ(machine::machine_configuration_text(r.address, r.device, r.os, text), "");
        EXPECT_EQ(text, r.expected);
    }
}

TEST(MachineConfiguration, TextThatIsNotUtf8IsRefused) {
    std::string text = "untouched";
    // "\xff" can never start a valid UTF-8 sequence, so dump() throws; `text` still reads
    // "untouched" afterwards, showing that a failure writes nothing into it.
    const std::string failure = machine::machine_configuration_text("h", "bad\xff", "o", text);
    EXPECT_NE(failure.find("Can't write the machine configuration file "
                           "\"/etc/kovrin-ng/configuration.json\"\r"),
              std::string::npos)
        << failure;
    EXPECT_NE(failure.find("invalid UTF-8"), std::string::npos) << failure;
    EXPECT_EQ(text, "untouched");
}

TEST(DaemonUnit, HasItsTwelveLines) {
    EXPECT_EQ(machine::daemon_unit_file(), "/usr/lib/systemd/system/kovrin-cfr.service");
    // Shows WorkingDirectory taking PATH with its trailing '/'.
    EXPECT_EQ(machine::daemon_unit_text(),
              "[Unit]\n"
              "Description=Kovrin Configurator Daemon\n"
              "[Service]\n"
              "ExecStart=/usr/bin/zq-configurator run\n"
              "WorkingDirectory=/etc/kovrin-ng/\n"
              "Type=idle\n"
              "KillMode=process\n"
              "User=root\n"
              "Restart=always\n"
              "RestartSec=3\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
}

TEST(Certbot, CommandLineAndCertificatePath) {
    EXPECT_EQ(machine::certbot_line("zq.example.com"),
              "sudo certbot certonly --agree-tos --register-unsafely-without-email --standalone "
              "--cert-name kovrin --non-interactive -d zq.example.com");
    EXPECT_EQ(machine::CERTIFICATE_CHAIN, "/etc/letsencrypt/live/kovrin/fullchain.pem");
    EXPECT_EQ(machine::machine_configuration_file(), "/etc/kovrin-ng/configuration.json");
}

TEST(RenewalHook, SignalsTheDaemonsMainProcessForTheKovrinCertificate) {
    EXPECT_EQ(machine::RENEWAL_HOOK, "/etc/letsencrypt/renewal-hooks/deploy/kovrin-cfr");
    const std::string text = machine::renewal_hook_text();
    // Checks only the shebang, the exec line and the final newline, so the comments and the
    // lineage test above the exec line can change freely.
    EXPECT_EQ(text.rfind("#!/bin/sh\n", 0), 0u) << text;
    EXPECT_NE(text.find("\nexec systemctl kill --kill-whom=main -s HUP kovrin-cfr\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.back(), '\n');
}

}  // namespace
