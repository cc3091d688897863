// NAT behaviour discovery (RFC 5780) of the STUN server, over loopback: 127.0.0.1 is the primary
// address, 127.0.0.2 the alternate one.

#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/stun/attrs/nat_behaviour.h"
#include "platform/stun/attrs/xor_mapped_address.h"
#include "platform/stun/header.h"
#include "src/process/stun_server.h"
#include "tests/platform/stun/server/stun_test_client.h"
#include "tests/support/log_capture.h"

namespace vela::hpm::test {

namespace {

using network::HostAddress;
using network::SocketAddress;
using network::server::test::TestClient;
using stun::test::UdpTestClient;

std::unique_ptr<conf::Settings> makeSettings(std::vector<std::string> overrides)
{
    std::vector<std::string> args{"/path/to/connection_mediator"};
    args.insert(args.end(), overrides.begin(), overrides.end());
    std::vector<const char*> argv;
    for (const auto& arg: args)
        argv.push_back(arg.c_str());
    auto settings = std::make_unique<conf::Settings>();
    settings->load(static_cast<int>(argv.size()), argv.data());
    return settings;
}

stun::Message bindingRequest(bool changeIp, bool changePort, bool withChangeRequest = true)
{
    stun::Message request = stun::test::bindingRequest();
    if (withChangeRequest)
        request.newAttribute<stun::attrs::ChangeRequest>(changeIp, changePort);
    return request;
}

/** A listening STUN server on 127.0.0.1 with the alternate address 127.0.0.2 (ports chosen by the system). */
class NatBehaviourDiscoveryTest: public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_settings = makeSettings({
            "-stun/addrToListenList", "127.0.0.1:0",
            "-stun/alternateAddress", "127.0.0.2:0"});
        vela::test::LogCapture log(utils::log::Level::info);
        m_server = std::make_unique<StunServer>(*m_settings);
        m_server->listen();
        m_primary = m_server->endpoints().front();
        const QStringList lines =
            QStringList(log.lines()).filter(QStringLiteral("NAT behaviour discovery answers on %1, ").arg(m_primary.toString()));
        ASSERT_EQ(1, lines.size());
        const QString line = lines.front();
        const QStringList corners = line.mid(line.indexOf(QStringLiteral(" on ")) + 4).split(QStringLiteral(", "));
        ASSERT_EQ(4, corners.size());
        for (int i = 0; i < 4; ++i)
            m_corners[i] = SocketAddress(corners[i].trimmed());
    }

    std::unique_ptr<conf::Settings> m_settings;
    std::unique_ptr<StunServer> m_server;
    SocketAddress m_primary;
    SocketAddress m_corners[4]; //< primary, primary address + other port, other address, other address + port
};

} // namespace

TEST_F(NatBehaviourDiscoveryTest, corners_are_both_addresses_with_both_ports)
{
    const std::uint16_t alternatePort = m_corners[1].port();
    EXPECT_NE(m_primary.port(), alternatePort);
    EXPECT_EQ(m_primary, m_corners[0]);
    EXPECT_EQ(SocketAddress(HostAddress("127.0.0.1"), alternatePort), m_corners[1]);
    EXPECT_EQ(SocketAddress(HostAddress("127.0.0.2"), m_primary.port()), m_corners[2]);
    EXPECT_EQ(SocketAddress(HostAddress("127.0.0.2"), alternatePort), m_corners[3]);
}

TEST_F(NatBehaviourDiscoveryTest, answers_come_from_the_corner_asked_for_and_name_it)
{
    struct Case
    {
        int to; //< corner the request goes to
        bool changeIp;
        bool changePort;
        int from; //< corner the answer must come from
    };
    const Case cases[] = {
        {0, false, false, 0}, {0, false, true, 1}, {0, true, false, 2}, {0, true, true, 3},
        {3, false, false, 3}, {3, true, true, 0}, {1, true, false, 3}, {2, false, true, 3},
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(::testing::Message() << "to corner " << c.to << ", change ip " << c.changeIp
            << ", change port " << c.changePort);
        UdpTestClient client;
        const stun::Message request = bindingRequest(c.changeIp, c.changePort);
        ASSERT_TRUE(client.sendTo(request, m_corners[c.to]));
        SocketAddress from;
        const auto answer = client.receive(&from);
        ASSERT_TRUE(answer);
        EXPECT_EQ(request.header.transactionId, answer->header.transactionId);
        EXPECT_EQ(stun::MessageClass::successResponse, answer->header.messageClass);
        EXPECT_EQ(m_corners[c.from], from);

        const auto* mapped = answer->getAttribute<stun::attrs::XorMappedAddress>();
        const auto* origin = answer->getAttribute<stun::attrs::ResponseOrigin>();
        const auto* other = answer->getAttribute<stun::attrs::OtherAddress>();
        ASSERT_TRUE(mapped && origin && other);
        EXPECT_EQ(client.localAddress(), mapped->address());
        EXPECT_EQ(m_corners[c.from], origin->address());
        // The opposite of the corner the request reached: both address and port changed.
        EXPECT_EQ(m_corners[c.to ^ 3], other->address());
    }

    // Every answer counts with the STUN server's own, whichever corner sent it.
    EXPECT_EQ(std::size(cases), m_server->messageCounters().answers(
        stun::MessageCounters::methodSlot(stun::kBindingMethod), 0));
}

TEST_F(NatBehaviourDiscoveryTest, request_without_change_flags_and_fingerprint_are_kept)
{
    UdpTestClient client;
    stun::Message request = bindingRequest(false, false);
    request.insertFingerprint();
    ASSERT_TRUE(client.sendTo(request, m_primary));
    SocketAddress from;
    const auto answer = client.receive(&from);
    ASSERT_TRUE(answer);
    EXPECT_EQ(m_primary, from);
    EXPECT_TRUE(answer->hasFingerprint());
}

TEST_F(NatBehaviourDiscoveryTest, change_request_over_tcp_is_refused_with_400)
{
    TestClient tcp;
    ASSERT_TRUE(tcp.connect(m_primary));

    const stun::Message change = bindingRequest(true, false);
    ASSERT_TRUE(tcp.send(change.serialize()));
    const auto refused = stun::test::readMessage(&tcp);
    ASSERT_TRUE(refused);
    EXPECT_EQ(stun::MessageClass::errorResponse, refused->header.messageClass);
    const auto* error = refused->getAttribute<stun::attrs::ErrorCode>();
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(stun::attrs::ErrorCode::kBadRequest, error->getCode());
    EXPECT_EQ(QByteArray(stun::NatBehaviourDiscovery::kChangeNotPossibleReason), error->getString());

    // Without a change the same connection gets the plain answer.
    const stun::Message plain = bindingRequest(false, false);
    ASSERT_TRUE(tcp.send(plain.serialize()));
    const auto answer = stun::test::readMessage(&tcp);
    ASSERT_TRUE(answer);
    EXPECT_EQ(stun::MessageClass::successResponse, answer->header.messageClass);
    EXPECT_NE(nullptr, answer->getAttribute<stun::attrs::XorMappedAddress>());
    EXPECT_EQ(nullptr, answer->getAttribute<stun::attrs::OtherAddress>());
}

TEST_F(NatBehaviourDiscoveryTest, other_corners_answer_binding_only)
{
    UdpTestClient client;
    stun::Message request(stun::Header(
        stun::MessageClass::request, 0x56, stun::Header::makeTransactionId()));
    ASSERT_TRUE(client.sendTo(request, m_corners[3]));
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(stun::MessageClass::errorResponse, answer->header.messageClass);
    const auto* error = answer->getAttribute<stun::attrs::ErrorCode>();
    ASSERT_NE(nullptr, error);
    EXPECT_EQ(stun::attrs::ErrorCode::kBadRequest, error->getCode());
}

TEST(NatBehaviourDiscoveryOff, change_request_is_an_unknown_attribute_and_answers_carry_no_other_address)
{
    auto settings = makeSettings({"-stun/addrToListenList", "127.0.0.1:0"});
    StunServer server(*settings);
    server.listen();
    const SocketAddress primary = server.endpoints().front();

    UdpTestClient client;
    const stun::Message change = bindingRequest(false, true);
    ASSERT_TRUE(client.sendTo(change, primary));
    const auto refused = client.receive();
    ASSERT_TRUE(refused);
    const auto* error = refused->getAttribute<stun::attrs::ErrorCode>();
    const auto* unknown = refused->getAttribute<stun::attrs::UnknownAttributes>();
    ASSERT_TRUE(error && unknown);
    EXPECT_EQ(stun::attrs::ErrorCode::kUnknownAttribute, error->getCode());
    EXPECT_EQ(std::vector<int>{stun::attrs::ChangeRequest::kType}, unknown->types());

    ASSERT_TRUE(client.sendTo(stun::test::bindingRequest(), primary));
    const auto answer = client.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(stun::MessageClass::successResponse, answer->header.messageClass);
    EXPECT_EQ(nullptr, answer->getAttribute<stun::attrs::OtherAddress>());
    EXPECT_EQ(nullptr, answer->getAttribute<stun::attrs::ResponseOrigin>());
}

TEST(NatBehaviourDiscoveryOff, alternate_address_that_cannot_serve_stops_start_up)
{
    struct Case
    {
        const char* listen;
        const char* alternate;
    };
    // (An alternate address that is no one IPv4 address, 0.0.0.0 say, is refused with the settings.)
    const Case cases[] = {
        {"0.0.0.0:0", "127.0.0.2:0"}, //< the primary must be one address
        {"127.0.0.1:0", "127.0.0.1:0"}, //< the same address twice
        {"127.0.0.1:0", "192.0.2.1:0"}, //< not an address of this host
    };
    for (const Case& c: cases)
    {
        SCOPED_TRACE(::testing::Message() << c.listen << " with " << c.alternate);
        auto settings = makeSettings({"-stun/addrToListenList", c.listen, "-stun/alternateAddress", c.alternate});
        vela::test::LogCapture log(utils::log::Level::error);
        std::string error;
        try
        {
            StunServer server(*settings);
        }
        catch (const std::runtime_error& e)
        {
            error = e.what();
        }
        EXPECT_EQ("Error binding to specified STUN address", error);
        EXPECT_TRUE(log.contains(QStringLiteral("Can not bind to the STUN alternate address %1").arg(c.alternate)));
    }
}

} // namespace vela::hpm::test
