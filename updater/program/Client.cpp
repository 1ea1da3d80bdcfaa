/*
 * Connects to a port on the loopback address, sends framed texts and delivers received ones from a
 * separate thread. connect checks the peer, publishes the socket, starts the thread and only then
 * sends the registration message. disconnect takes the socket out of the shared state, shuts it
 * down so that the blocked receive returns, and joins the thread; a send that fails on the socket
 * ends the same way. mutex_ guards the socket pointers and the send buffer.
 */
#include "updater/program/Client.h"

#include "common/ExceptionText.h"
#include "common/Log.h"
#include "common/network/StringPackerUnpacker.h"
#include "platform/PeerCredentials.h"
#include "updater/program/EventMessages.h"
#include "updater/program/RegistrationToken.h"

#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>

Client::Client()
    : sendBuffer_(std::make_unique<common::network::SmartBuffer<kSendBufferSize>>())
    , thread_("IPC Receive Thread")
{
}

Client::~Client()
{
    // The derived class has disconnected already (onDisconnected is its); only the socket and
    // the thread are left to tidy when it did not.
    std::shared_ptr<Poco::Net::StreamSocket> socket;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        socket.swap(socket_);
    }
    if (socket)
    {
        try
        {
            socket->shutdown();
        }
        catch (...)
        {
        }
    }
    joinReceiveThread();
}

void Client::joinReceiveThread()
{
    if (Poco::Thread::current() == &thread_)
        return;
    // exchange lets one caller alone do the join; a second one finds false and returns without
    // waiting.
    if (joinPending_.exchange(false))
        thread_.join();
}

Poco::Logger& Client::ipcLogger()
{
    return Poco::Logger::get("IPCLogger");
}

bool Client::isConnected() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // Stays true after the peer has closed, until a send fails or disconnect is called, because
    // the receive thread leaves socket_ alone.
    return socket_ != nullptr;
}

void Client::connect(std::uint16_t port)
{
    disconnect();
    // disconnect returns early without a socket, so a thread still to be joined is joined here
    // before thread_ starts again.
    joinReceiveThread();
    try
    {
        auto socket = std::make_shared<Poco::Net::StreamSocket>();
        // The listener runs on the IPv4 loopback address only.
        socket->connect(Poco::Net::SocketAddress(Poco::Net::IPAddress("127.0.0.1"), port));
        // Before a byte goes out: the port may be another account's once the service is gone.
        const platform::ServiceEnd end = platform::checkServiceEnd(static_cast<int>(socket->impl()->sockfd()));
        if (!end.isService)
        {
            socket->close();
            LOG_ERROR(ipcLogger(), "ERROR: Connect failed: not the service at port " << port << ": " << end.why);
            onConnectFailed();
            return;
        }
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            socket_ = socket;
            // A second reference, because disconnect may empty socket_ before the new thread has
            // read it.
            receiveSocket_ = socket;
        }
        LOG_INFO(ipcLogger(), "Server listening at port: " << port);
        // Called before the thread starts, so no onMessage can come ahead of it.
        onConnected();
        thread_.start(*this);
        joinPending_ = true;
        send(registrationMessage());
    }
    catch (const Poco::Exception& error)
    {
        LOG_ERROR(ipcLogger(), "ERROR: Connect failed: " << error.displayText());
        onConnectFailed();
    }
}

void Client::disconnect()
{
    std::shared_ptr<Poco::Net::StreamSocket> socket;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        // Of two callers at once, one gets the socket and the other finds null, so onDisconnected
        // is called once per link.
        socket.swap(socket_);
    }
    if (!socket)
        return;
    try
    {
        socket->shutdown();
    }
    catch (const Poco::Exception& error)
    {
        LOG_WARNING(ipcLogger(), "Socket shutdown failed: " << error.displayText());
    }
    // Joined without the lock: run takes mutex_ when it starts, and would otherwise never end.
    joinReceiveThread();
    onDisconnected();
}

bool Client::send(const std::string& text)
{
    // Held until the whole frame is out, so that frames of two threads do not mix in the buffer or
    // on the wire.
    std::unique_lock<std::recursive_mutex> lock(mutex_);
    if (!socket_)
        return false;
    sendBuffer_->reset();
    bool packed = false;
    try
    {
        packed = common::network::StringPackerUnpacker::pack(*sendBuffer_, text);
    }
    catch (const std::logic_error&)
    {
        packed = false;
    }
    if (!packed)
    {
        LOG_ERROR(ipcLogger(), "Failed to pack message.");
        return false;
    }
    try
    {
        const char* bytes = sendBuffer_->pendingBegin();
        std::size_t left = sendBuffer_->pending();
        while (left > 0)
        {
            // sendBytes may take only part: with 300 bytes left and 100 sent, bytes moves on by
            // 100 and left becomes 200.
            const int sent = socket_->sendBytes(bytes, static_cast<int>(left));
            if (sent <= 0)
                throw Poco::Net::ConnectionResetException("the connection is closed");
            bytes += sent;
            left -= static_cast<std::size_t>(sent);
        }
        return true;
    }
    catch (const Poco::Exception& error)
    {
        LOG_ERROR(ipcLogger(), "ERROR: " << error.displayText());
        // disconnect joins the receive thread, which may itself be waiting for this mutex.
        lock.unlock();
        disconnect();
        return false;
    }
}

std::string Client::registrationMessage() const
{
    return Patcher::registrationMessage(registrationId_, Patcher::takeRegistrationToken());
}

void Client::run()
{
    std::shared_ptr<Poco::Net::StreamSocket> socket;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        socket = receiveSocket_;
    }
    LOG_INFO(ipcLogger(), "Client " << registrationId_ << " thread started");
    try
    {
        if (socket)
            receiveLoop(*socket);
    }
    catch (...)
    {
        LOG_ERROR(ipcLogger(), common::currentExceptionText(
                                   {"Poco::Exception: ", "std::exception: ", "unknown exception at Client::run"}));
    }
    LOG_INFO(ipcLogger(), "Client " << registrationId_ << " thread ended");
}

void Client::receiveLoop(Poco::Net::StreamSocket& socket)
{
    // Lives across reads, since TCP may split a frame over two reads or bring several in one.
    common::network::SmartBuffer<kSendBufferSize> buffer;
    while (true)
    {
        const int received = socket.receiveBytes(buffer.tail(), static_cast<int>(buffer.freeTail()));
        // No bytes: the peer closed the connection or our own disconnect shut it down. Either
        // way nothing more can come.
        if (received <= 0)
            return;
        buffer.commit(static_cast<std::size_t>(received));
        deliverFrames(buffer);
    }
}

void Client::deliverFrames(common::network::SmartBuffer<kSendBufferSize>& buffer)
{
    std::string text;
    bool more = false;
    while (common::network::StringPackerUnpacker::unpack(buffer, text, more))
    {
        // One failing message is logged and the loop goes on to the next frame.
        try
        {
            onMessage(text);
        }
        catch (const std::exception& error)
        {
            LOG_ERROR(ipcLogger(), "exception: " << error.what());
        }
        catch (...)
        {
            LOG_ERROR(ipcLogger(), "unknown exception");
        }
    }
}
