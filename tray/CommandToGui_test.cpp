/*
 * Checks the game list kept by CCommandToGui: the numbering of command ids, the change of an entry
 * in place and the lookup of links by command id.
 */
#include "tray/CommandToGui.h"

#include <gtest/gtest.h>

namespace {

// Fills in the pure virtual operations with nothing, so that the base class's list can be tested
// without a desktop.
class GameList : public CCommandToGui
{
public:
    void StartAnimation() override {}
    void StopAnimation() override {}
    void ShowBalloon(const std::string&, const std::string&, int) override {}
};

TEST(GameListTest, GamesGetCommandIdsInOrderOfArrivalAndKeepThem)
{
    GameList list;
    list.AddGameInfo("7", "http://a.example/7", "Seven");
    list.AddGameInfo("3", "http://a.example/3", "Three");
    list.AddGameInfo("7", "http://a.example/7b", "Seven updating");
    // The empty id must leave no entry, so the size below stays 2.
    list.AddGameInfo("", "http://a.example/none", "nothing");

    ASSERT_EQ(2u, list.games().size());
    EXPECT_EQ(32800, list.games().at("7").menuId);
    EXPECT_EQ("Seven updating", list.games().at("7").text);
    EXPECT_EQ(32801, list.games().at("3").menuId);
    EXPECT_EQ("http://a.example/7b", list.findGameUrl(32800));
    EXPECT_EQ("http://a.example/3", list.findGameUrl(32801));
    EXPECT_EQ("", list.findGameUrl(32802));
}

TEST(GameListTest, EveryGameBeyondTheHundredthStillHasItsLink)
{
    // The 150 games take the ids 32800 to 32949; "g100" is the 101st to arrive and so gets 32900.
    GameList list;
    for (int game = 0; game < 150; ++game)
        list.AddGameInfo("g" + std::to_string(game), "http://a.example/" + std::to_string(game), "G");
    EXPECT_EQ(32900, list.games().at("g100").menuId);
    EXPECT_EQ("http://a.example/100", list.findGameUrl(32900));
    EXPECT_EQ("http://a.example/149", list.findGameUrl(32949));
}

} // namespace
