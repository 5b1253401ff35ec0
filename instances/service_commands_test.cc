/*
 * Checks the exact command text the service builders produce, and that run reports success for a
 * line whose shell exits non-zero.
 */
#include "instances/service_commands.h"

#include <gtest/gtest.h>

#include "instances/instance_paths.h"

namespace {
namespace services = kovrin::instances::services;

// The service name comes from service_name, so a change to the kovrin- prefix shows here as well
// as in the builders.
TEST(ServiceLines, AreTheFixedCommandLines) {
    const std::string svc = kovrin::instances::service_name("c1");
    EXPECT_EQ(services::daemon_reload(), "sudo systemctl daemon-reload");
    EXPECT_EQ(services::systemctl("enable", svc), "sudo systemctl enable kovrin-c1");
    EXPECT_EQ(services::systemctl("start", svc), "sudo systemctl start kovrin-c1");
    EXPECT_EQ(services::systemctl("stop", svc), "sudo systemctl stop kovrin-c1");
    EXPECT_EQ(services::systemctl("disable", svc), "sudo systemctl disable kovrin-c1");
    EXPECT_EQ(services::systemctl("restart", svc), "sudo systemctl restart kovrin-c1");
    EXPECT_EQ(services::service_restart(svc), "sudo service kovrin-c1 restart");
    EXPECT_EQ(services::daemon_install(),
              "sudo systemctl daemon-reload && sudo systemctl enable kovrin-cfr && sudo service "
              "kovrin-cfr start");
    EXPECT_EQ(services::daemon_remove(),
              "sudo service kovrin-cfr stop && sudo systemctl disable kovrin-cfr");
}

// Runs a real shell on the host: both the exit status 3 and the echoed text must leave the result
// empty.
TEST(ServiceLines, RunDropsTheOutputAndIgnoresTheExitStatus) {
    EXPECT_EQ(services::run("echo noise; exit 3"), "");
}

}  // namespace
