// For tests only: a GameOwner that records what the games send, over a registry settings
// store in the test's machine root.
#pragma once

#include "service/games/ComponentInstaller.h"
#include "service/games/GameOwner.h"
#include "service/games/PartnersData.h"
#include "service/settings/RegistrySettings.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace gamestest {

class FakeOwner : public service::GameOwner
{
public:
    void notifyGameStatus(int gameId) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        statuses.push_back(gameId);
    }
    void sendToTray(const std::string& name, const std::string& data, bool) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        tray.push_back(name + " " + data);
    }
    void sendGameGenericError(int code, int gameId, const std::string&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        errors.push_back({code, gameId});
    }
    std::string osVersion() const override { return os; }
    const std::string& environment() const override { return environmentName; }
    setting::Settings& settings() override { return store; }
    EventsServer* eventsServer() const override { return nullptr; }
    std::shared_ptr<service::ComponentInstaller> componentInstaller() override { return installer; }
    service::PartnersData& partnersData() override { return partners; }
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

    std::string os = "10.0";
    std::string environmentName = "live";
    setting::RegistrySettings store{"HKEY_LOCAL_MACHINE\\SOFTWARE\\zelvo"};
    std::shared_ptr<service::ComponentInstaller> installer;
    service::PartnersData partners{true};
    std::mutex mutex;
    std::vector<int> statuses;
    std::vector<std::string> tray;
    std::vector<std::pair<int, int>> errors;
    std::vector<std::string> pages;
    std::vector<int> progressSent;
    std::string zGuid = "{zguid}";
    std::string installDate = "1700000000";
    std::string icons;
};

} // namespace gamestest
