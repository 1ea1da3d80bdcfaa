// For tests only: a GameOwner that records what the games send, over a registry settings
// store in the test's machine root. startEvents() gives it a real updater events listener on
// a free loopback port; create it before the managers, which subscribe when they are made.
#pragma once

#include "common/network/EventsServer.h"
#include "service/games/ComponentInstaller.h"
#include "service/games/GameOwner.h"
#include "service/games/PartnersData.h"
#include "service/settings/RegistrySettings.h"

#include <Poco/Logger.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gamestest {

// Each recording method appends under one mutex, because the games may call from their own threads
// while a test reads. The ...Sent() methods and foldersAskedFor() return copies taken under that
// mutex, so a test can go through them while more is recorded. The plain answers, such as os or
// icons, are read without it: set them before other threads start calling.
class FakeOwner : public service::GameOwner
{
public:
    // Tests derive owners that answer differently.
    virtual ~FakeOwner() = default;

    void notifyGameStatus(int gameId) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        statuses.push_back(gameId);
    }
    // The text and its user are added under one lock, so the same index in tray and trayUsers
    // means the same message. The unnamed flag is not recorded.
    void sendToTray(const std::string& name, const std::string& data, bool,
                    const common::network::Asker& forUser) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        tray.push_back(name + " " + data);
        trayUsers.push_back(forUser.uid);
    }
    // errors and errorExtras grow together in the same way, so index i of one belongs to index i
    // of the other.
    void sendGameGenericError(int code, int gameId, const std::string& extra) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back({code, gameId});
        errorExtras.push_back(extra);
    }
    std::string osVersion() const override { return os; }
    // Gives a reference to the member, so changing environmentName also changes what a holder of
    // the reference sees.
    const std::string& environment() const override { return environmentName; }
    setting::Settings& settings() override { return store; }
    // Null until startEvents() has been called.
    common::network::EventsServer* eventsServer() const override { return events.get(); }
    // Null unless the test has set installer.
    std::shared_ptr<service::ComponentInstaller> componentInstaller() override { return installer; }
    service::PartnersData& partnersData() override { return partners; }
    // Keeps each folder asked for; walks it when folderUsable, else refuses it unwalked.
    Utilities::HeldFolder mayUseGameFolder(int, const std::string& folder, Utilities::MissingFolders missing) override
    {
        {
            // The inner block ends the lock before the folder is walked, so file system work does
            // not hold up other threads that record.
            std::lock_guard<std::mutex> lock(mutex);
            foldersAsked.push_back(folder);
        }
        // The folder is recorded above in either case, so a test can see a request that was
        // refused.
        if (!folderUsable)
            return Utilities::refusedFolder(folder, EPERM, "refused by the test");
        return Utilities::holdFolder(folder, missing, Poco::Logger::get("test"));
    }
    std::string installationGuid() override { return zGuid; }
    std::string installationDate() override { return installDate; }
    void sendToPages(const std::string& name, const std::string& data) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        pages.push_back(name + " " + data);
    }
    std::string iconsUrl() override { return icons; }
    void sendGameProgress(int gameId) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        progressSent.push_back(gameId);
    }
    void addTrackingEvent(const std::string& event, const std::string& gameName, int gameId) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Fields are joined with semicolons: event "start" for game "alpha" with id 3 is kept as
        // "start;alpha;3".
        trackingEvents.push_back(event + ";" + gameName + ";" + std::to_string(gameId));
    }
    void sendGameStatus(int gameId, const std::string& word, bool withAction) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        // For game 3 and the word "ready" this keeps "3 ready", or "3 ready +action" when
        // withAction is set.
        statusWords.push_back(std::to_string(gameId) + " " + word + (withAction ? " +action" : ""));
    }
    // A real listener on 127.0.0.1 at a free port; false when it cannot listen.
    bool startEvents()
    {
        // Stored before it is started, so eventsServer() is no longer null even when this returns
        // false. Port 0 lets the system pick a free one.
        events = std::make_unique<common::network::EventsServer>();
        return events->start({0});
    }

    std::vector<std::string> trackingEventsSent()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return trackingEvents;
    }
    std::vector<std::string> statusWordsSent()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return statusWords;
    }
    std::vector<std::string> errorExtrasSent()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return errorExtras;
    }
    std::vector<std::string> traySent()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return tray;
    }
    std::vector<std::optional<unsigned>> trayUsersSent()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return trayUsers;
    }
    std::vector<std::string> pagesSent()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return pages;
    }

    std::vector<int> statusesSent()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return statuses;
    }
    std::vector<std::pair<int, int>> errorsSent()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return errors;
    }
    // The folders in the order they were asked for, repeats included.
    std::vector<std::string> foldersAskedFor()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return foldersAsked;
    }

    std::string os = "10.0";
    std::string environmentName = "live";
    setting::RegistrySettings store{"HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo"};
    std::shared_ptr<service::ComponentInstaller> installer;
    service::PartnersData partners{true};
    // Guards the recorded lists. A test that reads a list directly, such as progressSent, which
    // has no copying method, must take it itself.
    std::mutex mutex;
    std::vector<int> statuses;
    std::vector<std::string> tray;
    // An empty entry is a message sent without a user id.
    std::vector<std::optional<unsigned>> trayUsers; // whose work each tray message tells of
    std::vector<std::pair<int, int>> errors;
    std::vector<std::string> pages;
    std::vector<int> progressSent;
    std::string zGuid = "{zguid}";
    std::string installDate = "1700000000";
    std::string icons;
    std::vector<std::string> errorExtras;
    std::vector<std::string> trackingEvents;
    std::vector<std::string> statusWords;
    // Atomic because a test may switch it while a manager's thread reads it outside the mutex.
    std::atomic<bool> folderUsable{true};
    std::vector<std::string> foldersAsked;
    // Declared last and so destroyed first: the listener is gone before the lists, the mutex and
    // the settings above.
    std::unique_ptr<common::network::EventsServer> events;
};

} // namespace gamestest
