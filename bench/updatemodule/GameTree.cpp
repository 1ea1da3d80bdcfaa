/*
 * Generates a synthetic game: a plain file tree, its compressed copies in a server folder, and the
 * lists describing them. A plan first fixes names, sizes and seeds on one thread; workers then
 * write the files and fill in the hashes and compressed sizes. The lists are written after the
 * workers have joined, since they need those results. Content comes from per-file seeds, so it
 * does not depend on the number of threads or on which worker takes a file.
 */
#include "bench/updatemodule/GameTree.h"

#include <lzma.h>
#include <openssl/evp.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace bench {
namespace {

// Content is made and compressed in pieces of 1 MiB, so a worker's memory does not grow with the
// file size.
constexpr std::size_t kBlock = 1 << 20;

// The plan sets path, size and seed; the hashes and the compressed size stay empty until
// writeEntry succeeds.
struct Entry
{
    std::string relative; // with '/'
    std::uint64_t size = 0;
    unsigned seed = 0;
    std::string md5;
    std::string zqivMd5;
    std::uint64_t zqivSize = 0;
};

// Creates the folders above a file, not the last component: "/a/b/c.bin" makes "/a" and "/a/b".
// The search starts at 1 to skip a leading slash.
bool makeParents(const std::string& path)
{
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
    {
        const std::string folder = path.substr(0, at);
        // An existing folder is fine: workers may create the same parents at the same moment.
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// An incremental MD5. text() finalises the context, so call it once, after the last add.
class Md5
{
public:
    Md5() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr); }
    void add(const void* data, std::size_t size) { EVP_DigestUpdate(context_.get(), data, size); }
    std::string text()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex(context_.get(), digest, &length);
        std::string hex;
        char two[3];
        for (unsigned i = 0; i < length; ++i)
        {
            std::snprintf(two, sizeof two, "%02x", digest[i]);
            hex += two;
        }
        return hex;
    }

private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// One block of content: runs of random bytes and of text-like bytes.
void fillBlock(std::mt19937_64& generator, std::string& block)
{
    for (std::size_t at = 0; at < block.size(); at += 8)
    {
        std::uint64_t value = generator();
        // Stretches of 4096 bytes, one random and then two of the letters a to p: bytes 0-4095 are
        // random, 4096-12287 letters, 12288 random again. The files thus compress in part, and the
        // pattern restarts with each block.
        const bool random = (at / 4096) % 3 == 0;
        // One draw supplies eight bytes, lowest first; the second test cuts the last draw short
        // when the block size is no multiple of eight.
        for (std::size_t i = 0; i < 8 && at + i < block.size(); ++i, value >>= 8)
            block[at + i] = random ? static_cast<char>(value & 0xff) : static_cast<char>('a' + (value & 0x0f));
    }
}

// LZMA-alone with the end marker, as `xz --format=lzma -<preset>` writes it.
class AloneWriter
{
public:
    AloneWriter(const std::string& path, std::uint32_t preset) : out_(path, std::ios::binary | std::ios::trunc)
    {
        lzma_options_lzma options;
        // A failure here is remembered in ok_ and reported by the first add or finish.
        ok_ = out_ && !lzma_lzma_preset(&options, preset) && lzma_alone_encoder(&stream_, &options) == LZMA_OK;
    }
    ~AloneWriter() { lzma_end(&stream_); }
    AloneWriter(const AloneWriter&) = delete;
    AloneWriter& operator=(const AloneWriter&) = delete;

    bool add(const std::string& bytes) { return code(bytes.data(), bytes.size(), LZMA_RUN); }
    // Drains the encoder and writes the end of the stream; size() and md5() describe the whole
    // file only after this.
    bool finish() { return code(nullptr, 0, LZMA_FINISH) && out_.flush(); }
    std::uint64_t size() const { return written_; }
    std::string md5() { return md5_.text(); }

private:
    // Feeds one piece to the encoder and passes all output produced so far to the file, the hash
    // and the byte count together, so the three agree.
    bool code(const char* data, std::size_t size, lzma_action action)
    {
        if (!ok_)
            return false;
        stream_.next_in = reinterpret_cast<const std::uint8_t*>(data);
        stream_.avail_in = size;
        for (;;)
        {
            stream_.next_out = buffer_;
            stream_.avail_out = sizeof buffer_;
            const lzma_ret result = lzma_code(&stream_, action);
            const std::size_t produced = sizeof buffer_ - stream_.avail_out;
            out_.write(reinterpret_cast<const char*>(buffer_), static_cast<std::streamsize>(produced));
            md5_.add(buffer_, produced);
            written_ += produced;
            if (result == LZMA_STREAM_END)
                return true;
            // The failure sticks: later calls return false without touching the encoder.
            if (result != LZMA_OK || !out_)
                return ok_ = false;
            // Room left in the buffer means the encoder has nothing more to hand out for this
            // input. A full buffer needs another round, and finishing goes on until the stream
            // end.
            if (stream_.avail_in == 0 && stream_.avail_out != 0 && action == LZMA_RUN)
                return true;
        }
    }

    std::ofstream out_;
    lzma_stream stream_ = LZMA_STREAM_INIT;
    std::uint8_t buffer_[1 << 16];
    Md5 md5_;
    std::uint64_t written_ = 0;
    bool ok_ = false;
};

// Makes, hashes and compresses the content in one pass. Workers call this at the same time without
// a lock, which holds because each has its own entry and paths.
bool writeEntry(const std::string& tree, const std::string& server, std::uint32_t preset, Entry& entry)
{
    const std::string plainPath = tree + "/" + entry.relative;
    const std::string zqivPath = server + "/" + entry.relative + ".zqiv";
    if (!makeParents(plainPath) || !makeParents(zqivPath))
        return false;
    std::ofstream plain(plainPath, std::ios::binary | std::ios::trunc);
    AloneWriter zqiv(zqivPath, preset);
    Md5 md5;
    std::mt19937_64 generator(entry.seed);
    std::string block;
    // The step uses the size set inside the body: 2.5 MiB goes out as 1 MiB, 1 MiB and 512 KiB. A
    // size of 0 skips the loop, and finish still writes a valid empty stream.
    for (std::uint64_t done = 0; done < entry.size; done += block.size())
    {
        block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, entry.size - done)));
        fillBlock(generator, block);
        plain.write(block.data(), static_cast<std::streamsize>(block.size()));
        md5.add(block.data(), block.size());
        if (!zqiv.add(block))
            return false;
    }
    if (!zqiv.finish() || !plain.flush())
        return false;
    entry.md5 = md5.text();
    entry.zqivMd5 = zqiv.md5();
    entry.zqivSize = zqiv.size();
    return true;
}

std::vector<Entry> plan(const GameShape& shape)
{
    std::vector<Entry> entries;
    std::mt19937_64 generator(shape.seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Small sizes are spread evenly on a logarithmic scale, so smallMin must be above 0. Between
    // 1024 and 1048576, a draw of 0.5 gives about 32768.
    const double low = std::log(static_cast<double>(shape.smallMin));
    const double high = std::log(static_cast<double>(shape.smallMax));
    char name[64];
    for (int i = 0; i < shape.bigCount; ++i)
    {
        std::snprintf(name, sizeof name, "paks/big%02d.pak", i);
        // Big sizes rise in even steps from bigMin to bigMax: three files sit at 0, 0.5 and 1. A
        // single one takes bigMax, which also avoids dividing by zero.
        const double at = shape.bigCount > 1 ? double(i) / (shape.bigCount - 1) : 1.0;
        entries.push_back({name, shape.bigMin + static_cast<std::uint64_t>(at * double(shape.bigMax - shape.bigMin)),
                           shape.seed * 7919u + static_cast<unsigned>(i), "", "", 0});
    }
    for (int i = 0; i < shape.smallCount; ++i)
    {
        // With 100 per folder, file 250 becomes data/002/file00250.bin; 0 or less puts them all in
        // one folder.
        if (shape.perFolder > 0)
            std::snprintf(name, sizeof name, "data/%03d/file%05d.bin", i / shape.perFolder, i);
        else
            std::snprintf(name, sizeof name, "data/file%05d.bin", i);
        const auto size = static_cast<std::uint64_t>(std::exp(low + unit(generator) * (high - low)));
        entries.push_back({name, size, shape.seed * 104729u + static_cast<unsigned>(i), "", "", 0});
    }
    return entries;
}

// Adds a zero high byte to each character, which is right for ASCII only; no byte order mark is
// written.
std::string utf16le(const std::string& ascii)
{
    std::string bytes;
    for (char c : ascii)
    {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

std::string backslashes(std::string path)
{
    for (char& c : path)
        if (c == '/')
            c = '\\';
    return path;
}

// Writes the list plain and compressed from the same bytes. A line reads
// |paks\big00.pak||md5|compressed md5||size|compressed size|0|0| and ends in CR LF.
bool writeList(const std::string& server, const std::vector<Entry>& entries, std::uint32_t preset)
{
    std::string text;
    for (const Entry& e : entries)
        text += "|" + backslashes(e.relative) + "||" + e.md5 + "|" + e.zqivMd5 + "||" + std::to_string(e.size) + "|"
                + std::to_string(e.zqivSize) + "|0|0|\r\n";
    const std::string list = utf16le(text);
    std::ofstream(server + "/files.cqiv", std::ios::binary | std::ios::trunc) << list;
    AloneWriter zqiv(server + "/files.cqiv.zqiv", preset);
    return zqiv.add(list) && zqiv.finish();
}

bool writeReferenceLists(const std::string& server, const std::vector<Entry>& entries)
{
    // These lists go beside the server folder, not into it: for "/tmp/x/server" the base is
    // "/tmp/x". The path therefore needs a slash and no trailing one.
    const std::string base = server.substr(0, server.find_last_of('/'));
    std::ofstream sums(base + "/sums.md5", std::ios::trunc);
    std::ofstream served(base + "/zqiv.txt", std::ios::trunc);
    for (const Entry& e : entries)
    {
        // Two spaces between hash and path, the form md5sum -c reads when run inside the tree.
        sums << e.md5 << "  " << e.relative << "\n";
        served << e.relative << ".zqiv\n";
    }
    return sums.flush() && served.flush();
}

} // namespace

bool generateGame(const std::string& tree, const std::string& server, const GameShape& shape)
{
    std::vector<Entry> entries = plan(shape);
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < std::max(1, shape.threads); ++t)
        workers.emplace_back([&] {
            // The atomic counter gives each index to one worker. After a failure the others finish
            // their current file and take no more.
            for (std::size_t i = next++; i < entries.size() && !failed; i = next++)
                if (!writeEntry(tree, server, shape.preset, entries[i]))
                {
                    std::cerr << "cannot write " << entries[i].relative << "\n";
                    failed = true;
                }
        });
    // Joining makes the workers' writes to the entries visible here before the lists read them.
    for (std::thread& worker : workers)
        worker.join();
    if (failed)
        return false;
    if (!writeList(server, entries, shape.preset) || !writeReferenceLists(server, entries))
    {
        std::cerr << "cannot write the lists\n";
        return false;
    }
    return true;
}

} // namespace bench
