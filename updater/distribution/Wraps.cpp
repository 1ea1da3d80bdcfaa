/*
 * Fetches, verifies and places single items, deltas and packs, using the DistrManager for folders,
 * transfers, the cache and progress tasks. For items and deltas, download and handle communicate
 * through downloaded_: it stays null when the item was not needed, and handle then does nothing.
 * Packs use the manager's list of pending packs instead. A file is placed before its cache entry
 * is written, because the entry records the placed file's modification time.
 */
#include "updater/distribution/Wraps.h"

#include "common/InterruptionToken.h"
#include "common/Log.h"
#include "common/UpdaterError.h"
#include "common/Utilities.h"
#include "updater/app/Task.h"
#include "updater/app/TaskUpdater.h"
#include "updater/distribution/DeltaDecoder.h"
#include "updater/distribution/DistrManager.h"
#include "updater/distribution/HDDObserver.h"
#include "updater/distribution/StreamCopy.h"

namespace Patcher {

// Only a reference to the manager is kept, so the manager must outlive the wrap.
CommonWrap::CommonWrap(DistrManager& owner, const std::string& key) : key_(key), owner_(owner)
{
}

void CommonWrap::downloadItem(const std::string& filesRoot, const ControlEntryPtr& entry)
{
    // Hashing the key gives a text fit for a file name whatever the key contains, and keeps two
    // items with equal content but different keys from sharing one download file.
    std::string keyHash;
    sha1OfText(key_, keyHash);
    downloadBase_ = owner_.temporaryFolder() + entry->sha1 + "_" + keyHash;
    // Set before the transfer starts, so a non-null downloaded_ alone does not prove that the
    // transfer finished. If downloadFile throws, setTemporary is skipped.
    downloaded_ = std::make_shared<LocalFile>(downloadBase_ + ".down", false);
    owner_.downloadFile(filesRoot, entry, downloaded_->path());
    downloaded_->setTemporary();
}

// Needs a preceding downloadItem; the handle methods ensure this by returning early when
// downloaded_ is null.
LocalFilePtr CommonWrap::extract(const ControlEntry& entry)
{
    return owner_.extractFromLocalFile(downloaded_->path(), downloadBase_, entry, 0);
}

EntryWrap::EntryWrap(DistrManager& owner, const ControlEntryPtr& entry) : CommonWrap(owner, entry->key()), entry_(entry)
{
}

bool EntryWrap::isRequired()
{
    // An item cached under the same key but with another SHA-1 still counts as required.
    return !owner_.cache().has(key_, entry_->sha1);
}

void EntryWrap::download()
{
    if (isRequired())
        downloadItem(entry_->rootPath(), entry_);
}

void EntryWrap::handle()
{
    if (!downloaded_)
        return;
    LocalFilePtr content = extract(*entry_);
    const std::string destination = owner_.destinationOf(entry_->path());
    content->placeAt(destination);
    // The time is read from the destination, so this must follow placeAt; earlier it would
    // describe the old file or none.
    owner_.cache().addEntry(key_, entry_->sha1, entry_->resultSize, fileModificationTime(destination));
}

DeltaEntryWrap::DeltaEntryWrap(DistrManager& owner, const ControlEntryPtr& entry)
    : CommonWrap(owner, entry->key())
    , entry_(entry)
{
}

bool DeltaEntryWrap::isRequired()
{
    // Also fills cached_, whose path and size handle uses later, so this must run before handle.
    // If another job has already brought the item to a different SHA-1, the comparison fails and
    // the delta is not fetched.
    return owner_.cache().find(key_, cached_) && cached_.sha1 == entry_->baseSha1;
}

void DeltaEntryWrap::download()
{
    if (isRequired())
        downloadItem(entry_->rootPath(), entry_);
}

// Removing the cache entry makes EntryWrap::isRequired true for this key. The path used for
// deletion comes from cached_, the wrap's own member, so it remains usable after the removal.
void DeltaEntryWrap::fallBack(const std::string& message, bool deleteBase)
{
    LOG_WARNING(Poco::Logger::root(), message);
    LOG_WARNING(Poco::Logger::root(), "The item will be fetched whole: " << key_);
    owner_.cache().remove(key_);
    if (deleteBase)
        Utilities::tryDeleteFile(owner_.destinationOf(cached_.path));
}

void DeltaEntryWrap::logDecoderFailure(const DecodeResult& decoded, const LocalFile& delta,
                                       const std::string& restored) const
{
    std::string deltaSha1;
    sha1OfFile(delta.path(), deltaSha1, nullptr);
    LOG_WARNING(Poco::Logger::root(), "Delta SHA1 expected " << deltaSha1 << " was " << entry_->sha1);
    LOG_WARNING(Poco::Logger::root(), "Restored file SHA1: " << restored);
    // The kind of failure on a line of its own: only a decoder that ran says anything of the base.
    LOG_WARNING(Poco::Logger::root(), "xdelta3 outcome: " << decodeOutcomeName(decoded.outcome));
}

void DeltaEntryWrap::handle()
{
    if (!downloaded_)
        return;
    // The delta's entry describes the delta's bytes; target describes the file to be built, with
    // its SHA-1, size and path. A missing target ends the item before anything is decoded.
    const ControlEntryPtr target = owner_.fileEntry(entry_->pathIndex);
    if (!target)
        throw InvalidDistr("Missing new entry information for an item: " + key_);
    LocalFilePtr delta = extract(*entry_);
    const std::string basePath = owner_.destinationOf(cached_.path);
    // Temporary from the start, unlike the download, which is marked only once complete.
    LocalFile result(downloadBase_ + ".reconstructed", true);

    Task* deltaTask = owner_.task(TaskType::Delta);
    // Progress counts both inputs, the delta and the installed base: 10 and 1000 bytes make 1010.
    // It is reported in one step once the decoder has returned.
    const std::int64_t amount = entry_->size + cached_.size;
    if (deltaTask)
    {
        deltaTask->resume();
        deltaTask->setItem(cached_.path, amount);
    }
    InterruptionToken* stop = owner_.token();
    const DecodeResult decoded =
        decodeXD3(owner_.settings().xdelta3Program(), basePath, delta->path(), result.path(), stop);
    // A decoder killed by the run's stop is no failure of the item: its cache entry stays.
    if (stop && stop->isInterrupted())
        Interrupted::raise(stop->message());
    // Nor is a volume without room for the result; fetched whole, the item would not fit either.
    if (decoded.outcome == DecodeResult::Outcome::diskFull)
        throw DiskFullError("No room for the rebuilt item " + key_ + ": " + decoded.errors);
    if (deltaTask)
        deltaTask->update(amount);

    // Stays empty when the decoder left no result file, which then fails the comparison below like
    // a wrong hash.
    std::string restored;
    if (result.exists())
    {
        Task* checkTask = owner_.task(TaskType::SHA1);
        if (checkTask)
            checkTask->resume();
        // Built even without a SHA1 task, since it also carries the stop token while the result is
        // hashed.
        TaskUpdater updater(checkTask, owner_.token());
        updater.onItem(target->key(), target->resultSize);
        ForwardEvent<HDDLockingObserver> counter(updater);
        sha1OfFile(result.path(), restored, &counter);
    }
    const std::string message = std::string("decodeXD3 returns: ") + std::to_string(decoded.exitCode)
                                + ", old:   " + basePath + ", delta: " + delta->path() + ", new:   " + result.path();
    const bool decoderFailed = decoded.outcome != DecodeResult::Outcome::decoded;
    if (decoderFailed)
        logDecoderFailure(decoded, *delta, restored);
    if (!decoded.errors.empty())
        LOG_WARNING(Poco::Logger::root(), "xdelta3: " << decoded.errors);
    // The hash decides, not the decoder's outcome. A reported failure with the right hash is
    // logged and the result still placed; a reported success with a wrong hash falls back, but
    // keeps the installed base.
    if (restored != target->sha1)
    {
        LOG_ERROR(Poco::Logger::root(), "Restored file SHA1 differs from expected one. Expected: " << target->sha1);
        // After a decoder failure logDecoderFailure has already written this line.
        if (!decoderFailed)
            LOG_WARNING(Poco::Logger::root(), "Restored file SHA1: " << restored);
        fallBack(message, decoded.outcome == DecodeResult::Outcome::failed);
        return;
    }
    if (decoded.outcome != DecodeResult::Outcome::decoded)
        LOG_WARNING(Poco::Logger::root(), message);
    const std::string destination = owner_.destinationOf(target->path());
    result.placeAt(destination);
    // Replaces the base's entry under the same key, so this delta's isRequired turns false from
    // here on.
    owner_.cache().addEntry(key_, target->sha1, target->resultSize, fileModificationTime(destination));
}

// A pack has no item key of its own, so the key stays empty and the item helpers of CommonWrap are
// not used.
PackContentWrap::PackContentWrap(DistrManager& owner, PackContent& pack) : CommonWrap(owner, std::string()), pack_(pack)
{
}

void PackContentWrap::download()
{
    if (owner_.pendingPacks().contains(pack_.localPath))
        return;
    owner_.download(pack_.source, pack_.localPath);
    // Added only after the transfer returns, so a download that throws is not taken for a pending
    // pack.
    owner_.pendingPacks().add(pack_.localPath);
}

void PackContentWrap::handle()
{
    owner_.extractPack(pack_);
    // If extractPack throws, the pack stays pending, and a later download for the same local path
    // skips the transfer.
    owner_.pendingPacks().remove(pack_.localPath);
}

} // namespace Patcher
