// vav::CutSwitch: ends at once the network waits of one piece of work (a length detection, a
// transfer's segments) from any other thread. A thread that works for it sets it current
// (Scope); the connections that thread opens or uses are linked to it (Link). cut() shuts
// both sides of every linked connection, so a receive blocked on a silent peer, or a send
// blocked on one that does not read, returns at once, and a connection linked later is shut
// as it is linked: the cut stays. A cut connection is reset when it is closed, so a server
// still sending into it learns at once that nothing more is read.
//
// A link keeps its own duplicate of the connection's descriptor, closed only by the link: the
// cutting thread never touches a descriptor that the connection's owner may have closed and
// whose number may have been reused.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

namespace vav {

class CutSwitch : public std::enable_shared_from_this<CutSwitch>
{
public:
    class Link
    {
    public:
        Link(std::shared_ptr<CutSwitch> owner, int descriptor);
        ~Link();
        Link(const Link&) = delete;
        Link& operator=(const Link&) = delete;

        const CutSwitch* owner() const { return owner_.get(); }

    private:
        const std::shared_ptr<CutSwitch> owner_;
        const int descriptor_;
    };

    // Makes the switch current on this thread for its lifetime (the previous one after).
    class Scope
    {
    public:
        explicit Scope(const std::shared_ptr<CutSwitch>& cut);
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        std::shared_ptr<CutSwitch> previous_;
    };

    void cut();
    bool isCut() const { return cut_.load(); }

    // The switch current on this thread (null for none).
    static std::shared_ptr<CutSwitch> current();
    // A link of a connected descriptor to the current switch; null when there is none.
    static std::unique_ptr<Link> linkCurrent(int descriptor);

private:
    void add(int descriptor);
    void remove(int descriptor);

    std::mutex mutex_;
    std::set<int> descriptors_;
    std::atomic<bool> cut_{false};
};

} // namespace vav
