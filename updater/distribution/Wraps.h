// The jobs of the item pipeline (UpdateParallelizer.h): one item fetched from its container
// (EntryWrap), one item rebuilt from the installed file and a delta (DeltaEntryWrap), one
// pack fetched whole and its needed items extracted (PackContentWrap). isRequired is asked on
// the manager's thread and again before the download; download runs on the download thread,
// handle on the handling thread.
//
// Every item placed in the game folder has first been checked against its SHA-1. A rebuilt
// item whose result does not match leaves the installed file in place and drops its cache
// entry, so that the single-item pass of the same stage fetches it whole. The installed base
// is deleted only when the decoder ran and reported a failure with a wrong result; a decoder
// that could not start or was killed leaves it. A decoder that ran out of disc space ends the
// run with DiskFullError, and a stop of the run kills the decoder and ends the item with
// Interrupted: in both the cache entry and the installed file stay.
#pragma once

#include "updater/distribution/Cache.h"
#include "updater/distribution/ControlFile.h"
#include "updater/distribution/DeltaDecoder.h"
#include "updater/distribution/LocalFile.h"
#include "updater/distribution/PackContent.h"
#include "updater/distribution/UpdateParallelizer.h"

#include <string>

namespace Patcher {

class DistrManager;

class CommonWrap : public Wrap
{
public:
    CommonWrap(DistrManager& owner, const std::string& key);

protected:
    // Fetches the item's stored bytes into "<temporary folder><sha1>_<sha1 of key>.down",
    // which becomes temporary once complete (a failed download leaves it).
    void downloadItem(const std::string& filesRoot, const ControlEntryPtr& entry);
    // The item's content from what was downloaded, checked against the entry's sha1.
    LocalFilePtr extract(const ControlEntry& entry);

    LocalFilePtr downloaded_;
    std::string downloadBase_;
    std::string key_;
    DistrManager& owner_;
};

class EntryWrap : public CommonWrap
{
public:
    EntryWrap(DistrManager& owner, const ControlEntryPtr& entry);
    bool isRequired() override;
    void download() override;
    void handle() override;

private:
    ControlEntryPtr entry_;
};

class DeltaEntryWrap : public CommonWrap
{
public:
    DeltaEntryWrap(DistrManager& owner, const ControlEntryPtr& entry);
    // True when the cached file is the delta's base.
    bool isRequired() override;
    void download() override;
    void handle() override;

private:
    void fallBack(const std::string& message, bool deleteBase);
    void logDecoderFailure(const DecodeResult& decoded, const LocalFile& delta, const std::string& restored) const;

    ControlEntryPtr entry_;
    CacheEntry cached_;
};

class PackContentWrap : public CommonWrap
{
public:
    PackContentWrap(DistrManager& owner, PackContent& pack);
    bool isRequired() override { return true; }
    // Downloads the whole pack unless it is already pending from an earlier download.
    void download() override;
    void handle() override;

private:
    PackContent& pack_;
};

} // namespace Patcher
