#include "Network/NetClient.h"

#include "Core/Log.h"

#include <boost/system/system_error.hpp>

std::unique_ptr<QRXNetClient> NetClient;

bool ReliableQueue::CheckConnection(double /*nowSeconds*/, double /*timeoutSeconds*/)
{
    return true;
}

QRXNetClient::QRXNetClient() : m_work(boost::asio::make_work_guard(m_io)) {}

QRXNetClient::~QRXNetClient()
{
    if (connected) Logout();
    m_work.reset();
}

void QRXNetClient::Login(const GameServerCredentials& login)
{
    queue = {};
    LogLine("I: Logging into GS:{}", login.server);
}

void QRXNetClient::Logout()
{
    if (!connected)
    {
        LogLine("W: Attempted to logout while disconnected");
        return;
    }
    LogLine("I: Logging out of GS");
    playerId = 0;
    queue = {};
    connected = false;
}

void QRXNetClient::RequestSpawn(bool spawn)
{
    LogLine("I: P0 requesting spawn:{} pid:{}", spawn, playerId);
}

void QRXNetClient::SendInfo(const std::string& /*text*/)
{
    if (!connected) return;
}

GuestCredentials ParseGuestCredentials(const nlohmann::json& object)
{
    GuestCredentials credentials;
    credentials.id = object.at("qrxId").get<int>();
    credentials.clientToken = object.at("authGCT").get<std::string>();
    credentials.server = object.at("authIp").get<std::string>();
    credentials.name = object.at("authLogin").get<std::string>();
    credentials.authToken = object.at("authTok").get<std::string>();
    credentials.port = "1234";
    return credentials;
}

std::optional<GuestCredentials> ParseCredentialsReply(std::string_view body)
{
    const nlohmann::json reply = nlohmann::json::parse(body);
    const nlohmann::json& status = reply.at("STATUS");
    const bool invited = status.at("InviteMultiplayerBeta").get<bool>();
    LogLine("I: GW Recv status mpinvite:{}", invited);
    if (!invited) return std::nullopt;
    return ParseGuestCredentials(status.at("GuestCreds"));
}

void QRXNetClient::OnResponse(const ResponseInfo& info, std::vector<std::uint8_t> body)
{
    try
    {
        if (info.kind != GCPostAimtrixResults) return;
        std::optional<GuestCredentials> credentialsGiven = ParseCredentialsReply(
            std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        if (credentialsHandOver)
            credentialsHandOver(std::move(credentialsGiven));
        else
            credentials = std::move(credentialsGiven);
    }
    catch (const std::exception& e)
    {
        LogLine("D: CH:{} network exception {}", RequestKindNames.at(info.kind), e.what());
    }
}

void PollNetwork()
{
    if (!NetClient) return;
    auto& io = NetClient->IoContext();
    boost::system::error_code error;
    while (io.poll(error) > 0)
    {
        if (error) break;
    }
    if (error) throw boost::system::system_error(error);
}
