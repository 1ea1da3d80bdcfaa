// The steps that turn downloaded data into files of the game folder: decoding an LZMA-alone
// file, extracting a multi-file package, applying a VCDIFF patch. Paths are relative to the
// game folder (GameFolder.h). Every step takes the stop flag (the updater's running flag):
// clearing it ends the step early. Any thread; packages are extracted one at a time
// module-wide.
#pragma once

#include "updatemodule/GameFolder.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace updatemodule {

// Result codes of the steps.
enum StepResult : int
{
    stepDone = 0,
    lzmaFailed = 1, // decoding failed or was stopped
    lzmaInputNotOpened = 10001,
    lzmaOutputNotOpened = 10002,
    packageTempNotRemoved = 1237,
    packageNoName = 1241,
    packageNoFolder = 1242,
    packageFolderNotFolder = 1243,
    packageDecodedNotOpened = 1244,
    packageHeaderLength = 1245,
    packageCount = 1246,
    packageTableShort = 1247,
    packageEntryLength = 1248,
    packageEntrySize = 1249,
    packageEntryName = 1250, // longer than 3000 bytes, or leaving the game folder
    packageEntryCount = 1252,
    packageOutputNotCreated = 1253,
    packageDataShort = 1254,
    stepStopped = 1300,
    outputTooLong = 1301, // the decoded output (LZMA or patch) is longer than the list gives the file
    outputNoSpace = 1302, // the volume had no room for the output (ENOSPC, EDQUOT)
};

// Whether the errno of a failed write says the volume has no room (outputNoSpace).
bool isNoSpace(int error);

// Decodes an LZMA-alone stream (known size, or unknown with an end marker) from one open file
// into another, testing running before every block. 0, or 1 for bad or short data, a failed
// write, or a stop; 1301 when it decodes to more than most bytes (no byte past most is
// written); 1302 when the volume is full. The reason goes to errorText when given. decoded,
// when given, sees every decoded block once it is written.
using DecodedBlock = std::function<void(const std::uint8_t* bytes, std::size_t count)>;
int decodeLzmaStream(int input, int output, const std::atomic<bool>& running, std::string* errorText,
                     const DecodedBlock& decoded = nullptr, std::uint64_t most = UINT64_MAX);

// Decodes input into output (replaced when present, see GameFolder::publishPrivate): the
// decoded bytes go to a file of the module's own, which takes the name output only once the
// decoding ended well. 0; 1 as above; 10001 input cannot be opened; 10002 output cannot be
// created (or named). errorText receives the reason, or "SE " and the last system error
// after a decode that ran.
int runDecodeLZMA_W(const GameFolder& folder, const std::wstring& input, const std::wstring& output,
                    std::string* errorText, const std::atomic<bool>& running, const DecodedBlock& decoded = nullptr);
// The same from an open file, read from its start (10001 when it cannot be rewound): what was
// verified is what is decoded.
int runDecodeLZMA_W(const GameFolder& folder, int input, const std::wstring& output, std::string* errorText,
                    const std::atomic<bool>& running, const DecodedBlock& decoded = nullptr);
// The same into an open file (GameFolder::openPrivate), which takes no name here: the caller
// names it once it checked what decoded saw. No more than most bytes are written (1301 past
// them, as decodeLzmaStream).
int runDecodeLZMA_W(int input, int output, std::string* errorText, const std::atomic<bool>& running,
                    const DecodedBlock& decoded = nullptr, std::uint64_t most = UINT64_MAX);

// Says whether the package entry of that name, whose content has that MD5, may take its name.
using EntryCheck = std::function<bool(const std::wstring& name, const std::string& md5)>;
// The most bytes the package entry of that name may hold (the list's size of it).
using EntryBound = std::function<std::uint64_t(const std::wstring& name)>;

// Extracts the package (its decoded content: header length, count, entry table, data) into
// the game folder. The decoded content is held in a file of the module's own
// (GameFolder::openPrivate), read from there; "_multi_file_lzma_tmp__.tqiv", the name older
// runs decoded it to, is removed first (1237 when it cannot be). Every length is checked
// against the decoded size and every name must stay in the folder (1250) before any file is
// written. Each entry is written to a file of the module's own and takes its name only when
// check, when given, accepts its MD5: a refused entry leaves the file at its name as it was.
// Returns 0 or a package code above (or runDecodeLZMA_W's result); a stop gives 1300 and
// leaves the files extracted before it; a full volume gives 1302.
int run_multi_decode_lzma_w(const GameFolder& folder, const std::atomic<bool>& running, const std::wstring& package);
// The same from an open package, read from its start. The decoded package holds at most most
// bytes (1301 past them, nothing extracted); an entry longer than bound gives it is refused as
// one check refuses, without a byte of it copied.
int run_multi_decode_lzma_w(const GameFolder& folder, const std::atomic<bool>& running, int package,
                            const EntryCheck& check = nullptr, std::uint64_t most = UINT64_MAX,
                            const EntryBound& bound = nullptr);

// Applies the VCDIFF patch to source, writing output: xdelta3 reads the source and the patch
// from descriptors opened here and writes into a pipe, whose bytes go to a file of the
// module's own, which takes the name output only once the decoder ended well. It runs as
// decoderIdentity gives (DecoderProcess.h), with no other groups and an empty environment: it
// opens nothing itself but the source it is given (as /dev/fd/3, which that identity must be
// able to read). 0 on success; 1 when the patch cannot be opened; 2 when the source or the
// output cannot, or the output was held open by another process; 1300 when stopped (the
// decoder is killed, nothing named); 3 when the decoder was not started (the program could
// not be run, no identity could be had or taken; errno says why); otherwise the decoder's exit
// code (128 + signal when killed by one).
int runPatchDecodeW(const GameFolder& folder, const std::wstring& output, const std::wstring& patch,
                    const std::wstring& source, const std::atomic<bool>& running);
// The same with the patch open, read from its start.
int runPatchDecodeW(const GameFolder& folder, const std::wstring& output, int patch, const std::wstring& source,
                    const std::atomic<bool>& running);
// The same into an open file (GameFolder::openPrivate), which takes no name here; decoded
// sees every block written to it. The decoder runs as the user, who may feed its output: no
// more than most bytes are written (outputTooLong past them, the decoder killed); outputNoSpace
// when the volume is full.
int runPatchDecodeW(const GameFolder& folder, int output, int patch, const std::wstring& source,
                    const std::atomic<bool>& running, const DecodedBlock& decoded = nullptr,
                    std::uint64_t most = UINT64_MAX);

// The xdelta3 program runPatchDecodeW starts (absolute path); settable for tests, and set by
// ZELVO_QIV_DECODER_PROGRAM (an absolute path; read once, at the first patch) where the module
// is loaded by a program that tests start.
void setPatchProgram(const std::string& program);

} // namespace updatemodule
