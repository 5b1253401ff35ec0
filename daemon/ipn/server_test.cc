/*
 * Exercises the server's lifetime through its console log and public state: run and stop,
 * heartbeat, failed starts, certificate reload and a port already in use. The tests read what
 * console_capture recorded, using expect_in_order for sequences and counts for lines that must
 * appear once or never. Each test gets a fresh test certificate from the ServerLifecycle fixture,
 * and start_server takes an optional callback that sets fields on the server.
 */
#include "daemon/ipn/server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/ipn/testing_support.h"
#include "foundations/named_case.h"

namespace kovrin::ipn {
namespace {

using namespace testing;

// These are the prefixes on lines logged from the socket thread and from stop().
const std::string THREAD = "[ipn::Server::run()::socket_thread()] ";
const std::string STOP = "[ipn::Server::stop()] ";

// Positions of the lines in `log`, which must all be there and in this order.
void expect_in_order(const std::string& log, const std::vector<std::string>& lines) {
    std::size_t from = 0;
    for (const auto& line : lines) {
        // Searching from the end of the previous match is what enforces the order; a line found
        // only earlier counts as missing.
        const auto at = log.find(line, from);
        // An ASSERT here ends only this helper; the calling test goes on but is already marked
        // failed.
        ASSERT_NE(at, std::string::npos) << "missing or out of order: " << line << "\n" << log;
        from = at + line.size();
    }
}

class ServerLifecycle : public ::testing::Test {
  protected:
    test_certificate certificate;
    console_capture console;
};

TEST_F(ServerLifecycle, RunStartsOneSocketThreadAndStopJoinsEverything) {
    auto server =
        start_server(certificate, kovrin::application::configurator, configurator_identity());
    server->run();  // a second run does nothing
    EXPECT_TRUE(server->ready);
    // The second stop only logs that the server is not running, which is the last line expected
    // below.
    server->stop();
    server->stop();
    EXPECT_FALSE(server->ready);
    EXPECT_FALSE(server->running);

    const auto log = console.text();
    EXPECT_EQ(console.count("Thread started"), 1u);
    // IOCs #8 down to #2 must be logged as started on the socket thread before stop begins. After
    // that, the waits on #1 and then #7 must come before the thread ends.
    expect_in_order(
        log,
        {THREAD + "Thread started", THREAD + "Starting IOC #8", THREAD + "Starting IOC #7",
         THREAD + "Starting IOC #6", THREAD + "Starting IOC #5", THREAD + "Starting IOC #4",
         THREAD + "Starting IOC #3", THREAD + "Starting IOC #2", STOP + "Stopping IPN Server...",
         THREAD + "Awaiting IOC #1 to finish...", THREAD + "Awaiting IOC #7 to finish...",
         THREAD + "Thread finished", STOP + "IPN Server stopped",
         STOP + "Ignoring command to stop because we're not running"});
    // The newline anchors the match to a whole line. With the next check, this requires that #1 is
    // never logged as started and #8 never as awaited.
    EXPECT_EQ(console.count("Starting IOC #1\n"), 0u);
    EXPECT_EQ(console.count("Awaiting IOC #8"), 0u);
}

TEST_F(ServerLifecycle, HeartbeatKeepsComingFromOneIoThreadWhileServing) {
    std::mutex guard;
    std::condition_variable beaten;
    std::vector<std::thread::id> beats;
    auto server = start_server(certificate, kovrin::application::configurator,
                               configurator_identity(), [&](Server& s) {
                                   // A 1 ms period produces three beats quickly; the wait below
                                   // allows up to 10 s.
                                   s.heartbeat_period = std::chrono::milliseconds(1);
                                   s.heartbeat = [&] {
                                       std::scoped_lock lock(guard);
                                       beats.push_back(std::this_thread::get_id());
                                       beaten.notify_all();
                                   };
                               });
    {
        std::unique_lock lock(guard);
        ASSERT_TRUE(
            beaten.wait_for(lock, std::chrono::seconds(10), [&] { return beats.size() >= 3; }));
        // Beats must come from a thread other than the test thread and the socket thread, and
        // always from the same one.
        EXPECT_NE(beats.front(), std::this_thread::get_id());
        EXPECT_NE(beats.front(), server->socket_thread.get_id());
        for (const auto& id : beats) EXPECT_EQ(id, beats.front());
    }
    server->stop();
}

TEST_F(ServerLifecycle, StopBeforeRunOnlyLogs) {
    // The server is never run, so stop must neither log a shutdown nor let wait_ready report
    // success.
    Server server(kovrin::application::configurator, free_port(), configurator_identity());
    server.stop();
    EXPECT_EQ(console.count(STOP + "Ignoring command to stop because we're not running"), 1u);
    EXPECT_EQ(console.count("Stopping IPN Server"), 0u);
    EXPECT_FALSE(server.wait_ready());
}

// Says which file gets a path that does not exist, and the text the failure message must contain.
struct broken_files : kovrin::test_support::named_case {
    bool missing_chain;
    bool missing_key;
    std::string named_in_failure;
};

class UnusableCertificate : public ServerLifecycle,
                            public ::testing::WithParamInterface<broken_files> {};

TEST_P(UnusableCertificate, IsReportedOnceAndRunReportsFailure) {
    const auto& c = GetParam();
    Server server(kovrin::application::configurator, free_port(), configurator_identity());
    server.address = boost::asio::ip::make_address("127.0.0.1");
    server.certificate_chain_file =
        c.missing_chain ? (certificate.directory / "none.pem").string() : certificate.chain;
    server.private_key_file =
        c.missing_key ? (certificate.directory / "nokey.pem").string() : certificate.key;
    // run must report the failure through wait_ready and failure() rather than throw to the
    // caller.
    server.run();

    EXPECT_FALSE(server.wait_ready());
    EXPECT_FALSE(server.ready);
    EXPECT_NE(server.failure().find(c.named_in_failure), std::string::npos) << server.failure();
    // The socket thread ends after the failure, having logged one unhandled exception and started
    // no IOC.
    ASSERT_TRUE(console.wait_for(THREAD + "Thread finished"));
    EXPECT_EQ(console.count("UNHANDLED EXCEPTION"), 1u);
    EXPECT_EQ(console.count("Starting IOC"), 0u);
    // After a failed run, stop still completes and logs the stop exactly once.
    server.stop();
    EXPECT_EQ(console.count(STOP + "IPN Server stopped"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Files, UnusableCertificate,
                         ::testing::Values(broken_files{"MissingChain", true, false, "none.pem"},
                                           broken_files{"MissingKey", false, true, "nokey.pem"}),
                         kovrin::test_support::case_name);

TEST_F(ServerLifecycle, KeyThatDoesNotMatchTheCertificateFails) {
    test_certificate other;
    Server server(kovrin::application::configurator, free_port(), configurator_identity());
    server.certificate_chain_file = certificate.chain;
    // The key comes from a second generated certificate, so both files exist but do not pair.
    server.private_key_file = other.key;
    server.run();
    EXPECT_FALSE(server.wait_ready());
    EXPECT_NE(server.failure().find("private key"), std::string::npos) << server.failure();
}

// A reload that finds a file missing or wrong keeps the whole context in use,
// client verification included; a good reload keeps verification on.
TEST_F(ServerLifecycle, ReloadFailsClosedAndKeepsClientVerification) {
    namespace fs = std::filesystem;
    const fs::path trust = certificate.directory / "trusted-clients.pem";
    const fs::path aside = certificate.directory / "aside.pem";
    fs::copy_file(certificate.chain, trust);
    auto server =
        start_server(certificate, kovrin::application::configurator, configurator_identity(),
                     [&](Server& s) { s.verify_file = trust.string(); });
    const auto before = server->tls_context();
    // Client verification counts as on when the mode demands a peer certificate and fails without
    // one.
    const auto verifies = [](const std::shared_ptr<boost::asio::ssl::context>& c) {
        return SSL_CTX_get_verify_mode(c->native_handle()) ==
               (SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT);
    };
    ASSERT_TRUE(verifies(before));

    fs::rename(trust, aside);  // between a tool's delete and its write
    // With the trust file missing, the reload fails and the very same context object stays in use.
    EXPECT_FALSE(server->reload_certificate());
    EXPECT_EQ(server->tls_context(), before);
    fs::rename(aside, trust);

    test_certificate rsa(test_certificate::key_type::rsa);
    fs::rename(certificate.chain, aside);
    fs::copy_file(rsa.chain, certificate.chain);  // an RSA certificate, the EC key stays
    // A readable certificate whose key type does not match the EC key also fails the reload.
    EXPECT_FALSE(server->reload_certificate());
    EXPECT_EQ(server->tls_context(), before);
    fs::remove(certificate.chain);
    fs::rename(aside, certificate.chain);
    EXPECT_EQ(console.count("The certificate could not be reloaded, the one in use stays"), 2u);

    // With every file back in place, the reload builds a new context, and client verification is
    // set on it again.
    ASSERT_TRUE(server->reload_certificate());
    EXPECT_NE(server->tls_context(), before);
    EXPECT_TRUE(verifies(server->tls_context()));
}

TEST_F(ServerLifecycle, PortInUseIsReportedOnceAndNothingAccepts) {
    auto first =
        start_server(certificate, kovrin::application::configurator, configurator_identity());
    // This server has the same address and port as the running first server, so binding must fail.
    Server second(kovrin::application::configurator, first->port, configurator_identity());
    second.address = first->address;
    second.certificate_chain_file = certificate.chain;
    second.private_key_file = certificate.key;
    second.run();

    EXPECT_FALSE(second.wait_ready());
    EXPECT_NE(second.failure().find("bind"), std::string::npos) << second.failure();
    // The socket thread has ended: no accept loop can be left behind.
    ASSERT_TRUE(console.wait_for(THREAD + "Thread finished"));
    EXPECT_EQ(console.count("UNHANDLED EXCEPTION"), 1u);
    EXPECT_EQ(console.count("Cannot listen on 127.0.0.1:" + std::to_string(first->port)), 1u);
    // The first server still serves.
    client_io io;
    tls_client client(io, first->port);
    ASSERT_FALSE(client.connect());
    EXPECT_FALSE(client.handshake());
}

}  // namespace
}  // namespace kovrin::ipn
