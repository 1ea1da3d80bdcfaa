// The pre-launch web request of a game: the user's credentials go to the game's web service,
// whose answer gives the session identifier the game is started with.
#include "service/games/GameManager.h"

#include "common/Log.h"
#include "service/games/Game.h"
#include "service/games/PreLaunchRequest.h"

#include <Poco/Exception.h>
#include <Poco/URI.h>

// Must come before pcre2.h: it makes the plain pcre2_ names stand for the 8-bit library, whose
// units and offsets are bytes, as in std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <memory>

namespace service {

namespace {

// Bounds of one search of an answer: past them the search finds nothing.
constexpr std::uint32_t kMatchLimit = 1000000;
// Bounds nested backtracking, which the count of steps above does not.
constexpr std::uint32_t kDepthLimit = 10000;
// PCRE2 takes this limit in KiB, so the product is 16 MiB.
constexpr std::uint32_t kHeapLimitKiB = 16 * 1024;

// This deleter and the two below let unique_ptr free the PCRE2 objects on each early return and
// when an exception leaves the search.
struct CodeFree
{
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataFree
{
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};
struct MatchContextFree
{
    void operator()(pcre2_match_context* context) const { pcre2_match_context_free(context); }
};

// Takes the codes of both compiling and matching. The library answers with a negative number for a
// code it does not know or a text too long for the buffer, and then the bare number has to do.
std::string pcreMessage(int code)
{
    PCRE2_UCHAR buffer[256];
    if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0)
        return "PCRE2 error " + std::to_string(code);
    return reinterpret_cast<const char*>(buffer);
}

// Every secret (longest first) as as many '*' as it has bytes.
std::string maskSecrets(std::string text, std::vector<std::string> secrets)
{
    // With pw masked first, pw|x would no longer be found and would show as **|x.
    std::sort(secrets.begin(), secrets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets)
    {
        // An empty text is found at any position and moves the search on by nothing, so the loop
        // below would not end.
        if (secret.empty())
            continue;
        // The mask has the secret's length, so at + secret.size() is still the right place to go
        // on. Starting behind the mask also keeps a secret made of '*' from being found in it
        // again.
        for (std::size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + secret.size()))
            text.replace(at, secret.size(), std::string(secret.size(), '*'));
    }
    return text;
}

} // namespace

// True means that parameters is ready for the start. On false it is unchanged and the launch must
// not go on with it.
bool GameManager::sendLauncherFilterRequest(std::string& parameters, bool startsQuoted)
{
    data::LauncherFilter filter;
    std::string accountId;
    std::string login;
    std::string password;
    std::int32_t stage = 0;
    bool lightClient = false;
    {
        // Copies what is needed in one go and lets the lock go at the end of the block. The
        // request may wait for as long as its time-out, and the mutex must not be held meanwhile.
        platform::CheckedMutex::ScopedLock lock(_mutex);
        filter = _game->info.launcherFilter;
        accountId = _game->accountId;
        login = _game->login;
        password = _game->password;
        stage = _game->lcStage;
        lightClient = _game->info.has_light_client;
    }

    // Without a URL there is no session to ask for, and the sign-in values go straight into the
    // arguments.
    if (filter.url.empty())
    {
        Placeholders placeholders{{"%ACCOUNT_ID%", accountId}, {"%LOGIN%", login}};
        if (lightClient)
            placeholders.push_back({"%STAGE%", std::to_string(stage)});
        // Looks for the password's placeholders in the text and can report missing ones to the
        // owner, so it runs after the lock is released. Its pairs join the others in one
        // substitution, which keeps a login that reads %PASS% literal.
        const Placeholders pass = passwordPlaceholders(parameters, password);
        placeholders.insert(placeholders.end(), pass.begin(), pass.end());
        parameters = substituteLauncherArguments(parameters, placeholders, startsQuoted);
        return true;
    }

    try
    {
        // A malformed URL throws here and ends in the handler below as a logged failure.
        const Poco::URI uri(filter.url);
        // The body carries the password: it goes over TLS or not at all.
        if (uri.getScheme() != "https")
        {
            LOG_ERROR(logger(), "Unknown scheme: " << uri.getScheme());
            return false;
        }
        std::string body;
        // The parameters user and pass give user=%LOGIN%&pass=%PASS% here and, once filled in,
        // user=bob&pass=pw.
        for (std::size_t i = 0; i < filter.params.size(); ++i)
            body += (i == 0 ? "" : "&") + filter.params[i].name + "=" + filter.params[i].value;
        Placeholders placeholders{{"%LOGIN%", login}};
        const Placeholders pass = passwordPlaceholders(body, password);
        placeholders.insert(placeholders.end(), pass.begin(), pass.end());
        body = substitutePlain(body, placeholders);

        // The body may hold the password whole or in parts, so both forms go along for masking the
        // logged request.
        std::vector<std::string> secrets{password};
        for (const Placeholder& part : pass)
            secrets.push_back(part.value);
        const std::optional<std::string> answer = postLauncherFilterRequest(filter, body, secrets);
        // An empty result means that the launch itself was ended while waiting. That is no
        // failure, hence the information level.
        if (!answer)
        {
            LOG_INFO(logger(),
                     "The pre-launch request was cut: the launch " << (terminating ? "stops" : "is cancelled"));
            return false;
        }
        return applyLauncherFilterResponse(parameters, *answer, startsQuoted);
    }
    catch (const Poco::Exception& e)
    {
        // Also receives the out-of-memory exception of the pattern search. Exceptions from outside
        // Poco pass on to the caller.
        LOG_ERROR(logger(), e.displayText());
    }
    return false;
}

// Returns the answer's body, or nothing when the launch ended first. The status is logged and not
// judged: whether an answer is usable is decided by the pattern.
std::optional<std::string> GameManager::postLauncherFilterRequest(const data::LauncherFilter& filter,
                                                                  const std::string& body,
                                                                  const std::vector<std::string>& secrets)
{
    PreLaunchRequest::Request request;
    request.url = filter.url;
    request.method = filter.method;
    request.body = body;
    request.timeout = launcherFilterTimeout();
    request.answerLimit = kLauncherFilterBodyLimit;
    PreLaunchRequest exchange(std::move(request));
    // The first callback lets the wait break off when the launch ends; the second gets the head
    // that was sent and logs it with the body, masked. Both use this call's locals and are needed
    // just until await returns.
    const std::optional<PreLaunchRequest::Answer> answer = exchange.await(
        [this] { return launchEnded(); },
        [&](const std::string& head) { LOG_INFO(logger(), "REQUEST SENT: " << maskSecrets(head + body, secrets)); });
    if (!answer)
        return std::nullopt;
    // Logs the size instead of the text, because the body carries the session identifier.
    LOG_INFO(logger(), "RESPONSE RCVD: " << answer->status << ", " << answer->body.size() << " bytes");
    return answer->body;
}

// Changes parameters and launchSessionId just on success; each refusal returns before either is
// touched.
bool GameManager::applyLauncherFilterResponse(std::string& parameters, const std::string& answer, bool startsQuoted)
{
    data::LauncherFilter filter;
    {
        platform::CheckedMutex::ScopedLock lock(_mutex);
        filter = _game->info.launcherFilter;
    }
    if (filter.type != "regexp")
    {
        LOG_ERROR(logger(), "Unexpected response processing type");
        return false;
    }

    int compileError = 0;
    PCRE2_SIZE errorOffset = 0;
    // Matching ignores case, ^ and $ also match at line breaks, and a dot takes line breaks. The
    // last option swaps the meaning of repeats: .+ takes as little as it can and .+? as much.
    // Lengths are passed, so a NUL does not cut the pattern short.
    const std::unique_ptr<pcre2_code, CodeFree> code(pcre2_compile(
        reinterpret_cast<PCRE2_SPTR>(filter.text.data()), filter.text.size(),
        PCRE2_CASELESS | PCRE2_MULTILINE | PCRE2_DOTALL | PCRE2_UNGREEDY, &compileError, &errorOffset, nullptr));
    if (!code)
    {
        LOG_ERROR(logger(), "Invalid pattern at offset " << errorOffset << ": " << pcreMessage(compileError));
        return false;
    }
    const std::unique_ptr<pcre2_match_context, MatchContextFree> context(pcre2_match_context_create(nullptr));
    // Sized for the pattern's groups, so a successful match has room for them and does not return
    // 0.
    const std::unique_ptr<pcre2_match_data, MatchDataFree> match(
        pcre2_match_data_create_from_pattern(code.get(), nullptr));
    if (!context || !match)
        throw Poco::OutOfMemoryException("pattern search");
    // The limits act on the interpreting matcher used here. PCRE2's JIT ignores the depth and heap
    // limits, so compiling the pattern for it would drop two of the three bounds.
    pcre2_set_match_limit(context.get(), kMatchLimit);
    pcre2_set_depth_limit(context.get(), kDepthLimit);
    pcre2_set_heap_limit(context.get(), kHeapLimitKiB);

    const int found = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(answer.data()), answer.size(), 0, 0,
                                  match.get(), context.get());
    if (found < 0)
    {
        // No match is an ordinary outcome; other negative codes, such as a limit reached, are
        // worth an error entry.
        if (found != PCRE2_ERROR_NOMATCH)
            LOG_ERROR(logger(), "The answer's search stopped: " << pcreMessage(found));
        return false;
    }
    // Start and end offsets in pairs, owned by the match data and valid as long as that lives.
    const PCRE2_SIZE* groups = pcre2_get_ovector_pointer(match.get());
    const int index = filter.matchIndex;
    // found is one more than the highest group that took part, so the range tests must come before
    // the array is read. A lower group can still be unset: (a)|(b) on "b" gives 3, with group 1
    // empty-handed.
    if (index < 0 || index >= found || groups[2 * index] == PCRE2_UNSET)
        return false;
    // For sid=(\w+); on an x, a line break and SID=abc123; group 1 runs from 6 to 12, so six
    // characters from offset 6 are taken: abc123.
    launchSessionId = answer.substr(groups[2 * index], groups[2 * index + 1] - groups[2 * index]);
    parameters = substituteLauncherArguments(parameters, {{"%SESSION_ID%", launchSessionId}}, startsQuoted);
    return true;
}

} // namespace service
