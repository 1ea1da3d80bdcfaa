/*
 * Checks that the updater's exceptions keep their identity when handled through a base class. Each
 * row of the table builds one kind of error, and three tests look at its texts and code, its clone
 * and its rethrow. A last test makes sure that sibling kinds are not mixed up in a catch.
 */
#include "common/UpdaterError.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace {
// One kind of error with what it must report about itself.
struct KindCase
{
    // A factory, not an object: rows must be copyable, which a unique_ptr is not, and each test
    // gets a fresh error of the exact class.
    std::function<std::unique_ptr<UpdaterError>()> make;
    const char* name;
    const char* className;
    int code;
};

class UpdaterErrorKindTest : public ::testing::TestWithParam<KindCase>
{};

TEST_P(UpdaterErrorKindTest, NameClassNameAndCode)
{
    const std::unique_ptr<UpdaterError> error = GetParam().make();
    EXPECT_STREQ(GetParam().name, error->name());
    EXPECT_STREQ(GetParam().className, error->className());
    EXPECT_EQ(GetParam().code, error->code());
    EXPECT_EQ(std::string(GetParam().name) + ": Missing delta block.", error->displayText());
}

TEST_P(UpdaterErrorKindTest, CloneKeepsClassMessageAndCode)
{
    const std::unique_ptr<UpdaterError> error = GetParam().make();
    const std::unique_ptr<Poco::Exception> copy(error->clone());
    EXPECT_STREQ(GetParam().className, copy->className());
    // typeid of a dereferenced polymorphic pointer gives the run-time class, so a clone sliced
    // down to a base would fail here.
    EXPECT_EQ(typeid(*error), typeid(*copy));
    EXPECT_EQ("Missing delta block.", copy->message());
    EXPECT_EQ(GetParam().code, copy->code());
}

// The copy is held as a Poco::Exception, so a plain throw of *copy would slice it; the virtual
// rethrow() must throw the class it really has.
TEST_P(UpdaterErrorKindTest, RethrowKeepsTheTypeForEveryCatchOfTheFamily)
{
    const std::unique_ptr<UpdaterError> error = GetParam().make();
    const std::unique_ptr<Poco::Exception> copy(error->clone());
    try
    {
        copy->rethrow();
        FAIL() << "rethrow returned";
    }
    catch (const UpdaterError& caught)
    {
        EXPECT_EQ(typeid(*error), typeid(caught));
        EXPECT_EQ(GetParam().code, caught.code());
    }
    // The same object is thrown again, so rethrow() must leave it usable.
    EXPECT_THROW(copy->rethrow(), Poco::Exception);
    EXPECT_THROW(copy->rethrow(), std::exception);
}

// Each kind with its usual code; a plain UpdaterError carries a system error code.
INSTANTIATE_TEST_SUITE_P(
    Family, UpdaterErrorKindTest,
    ::testing::Values(KindCase{[] { return std::make_unique<UpdaterError>("Missing delta block.", 112); },
                               "Updater error", "UpdaterError", 112},
                      KindCase{[] { return std::make_unique<InternalError>("Missing delta block."); }, "Internal error",
                               "InternalError", 3},
                      KindCase{[] { return std::make_unique<SHA1CheckError>("Missing delta block."); },
                               "SHA1 check error", "SHA1CheckError", 4},
                      KindCase{[] { return std::make_unique<InvalidDistr>("Missing delta block.", 5); },
                               "Invalid distribution error", "InvalidDistr", 5},
                      KindCase{[] { return std::make_unique<DiskFullError>("Missing delta block."); },
                               "Disk full error", "DiskFullError", 112}));

// Handlers are tried in order, so the sibling stands first: it would take the error if the two
// classes were related or the wrong type were thrown.
TEST(UpdaterErrorTest, RethrowOfInvalidDistrIsNotTakenForASiblingKind)
{
    const InvalidDistr error("bad version-info.txt");
    try
    {
        error.rethrow();
    }
    catch (const InternalError&)
    {
        FAIL() << "caught as InternalError";
    }
    catch (const InvalidDistr& caught)
    {
        EXPECT_EQ("bad version-info.txt", caught.message());
        // No code was passed to the constructor, so this is the default of the class.
        EXPECT_EQ(5, caught.code());
    }
}
} // namespace
