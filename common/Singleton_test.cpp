#include "common/Singleton.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace singleton_test {
struct Counter
{
    Counter() = default;
    explicit Counter(int start) : value(start) {}
    ~Counter() { ++destroyed; }

    int value = 0;
    static inline int destroyed = 0;
};

// The base form, with a constructor only the template may call.
class Registry : public Singleton<Registry>
{
public:
    const std::string& root() const { return root_; }

private:
    friend class Singleton<Registry>;
    Registry(std::string root, int) : root_(std::move(root)) {}

    std::string root_;
};
} // namespace singleton_test

namespace {
using singleton_test::Counter;
using singleton_test::Registry;

class SingletonTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Singleton<Counter>::destroy();
        Registry::destroy();
        Counter::destroyed = 0;
    }
    void TearDown() override
    {
        Singleton<Counter>::destroy();
        Registry::destroy();
    }
};

std::string refusal(void (*use)())
{
    try
    {
        use();
    }
    catch (const std::logic_error& error)
    {
        return error.what();
    }
    return "no refusal";
}

TEST_F(SingletonTest, UseBeforeCreationIsRefusedWithTheTypeName)
{
    EXPECT_EQ("Singleton object 'singleton_test::Counter' does not created yet.",
              refusal([] { Singleton<Counter>::instance(); }));
    EXPECT_FALSE(Singleton<Counter>::exists());
}

TEST_F(SingletonTest, SecondCreationIsRefusedAndTheFirstInstanceStays)
{
    Singleton<Counter>::create(7);
    EXPECT_EQ("Singleton object 'singleton_test::Counter' is already created.",
              refusal([] { Singleton<Counter>::create(9); }));
    EXPECT_EQ(7, Singleton<Counter>::instance().value);
    EXPECT_EQ(0, Counter::destroyed);
}

TEST_F(SingletonTest, DestroyEndsTheInstanceAndAllowsANewOne)
{
    Singleton<Counter>::create().value = 3;
    Singleton<Counter>::destroy();
    EXPECT_EQ(1, Counter::destroyed);
    EXPECT_EQ("Singleton object 'singleton_test::Counter' does not created yet.",
              refusal([] { Singleton<Counter>::instance(); }));

    Singleton<Counter>::destroy();
    EXPECT_EQ(1, Counter::destroyed);

    Singleton<Counter>::create();
    EXPECT_EQ(0, Singleton<Counter>::instance().value);
}

TEST_F(SingletonTest, WorksAsABaseWithAPrivateConstructor)
{
    EXPECT_EQ("Singleton object 'singleton_test::Registry' does not created yet.",
              refusal([] { Registry::instance(); }));
    Registry::create("C:\\Games", 0);
    EXPECT_EQ("C:\\Games", Registry::instance().root());
    EXPECT_EQ("Singleton object 'singleton_test::Registry' is already created.",
              refusal([] { Registry::create("D:\\", 0); }));
}
} // namespace
