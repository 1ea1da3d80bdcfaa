/*
 * Turns the user of an act into what a folder walk takes, an account and a question asked later;
 * without a uid the walk's user stays as default-constructed.
 */
#include "service/games/ActingUser.h"

namespace service {

Utilities::FolderUser folderUserOf(const common::network::Asker& user)
{
    Utilities::FolderUser walkUser;
    if (!user.uid)
        return walkUser;
    walkUser.account = platform::accountOf(*user.uid);
    walkUser.mayAct = [user] { return common::network::mayStillAct(user); };
    return walkUser;
}

common::network::Asker userNow(std::optional<unsigned> uid)
{
    return uid ? common::network::Asker(uid, common::network::standingGeneration())
               : common::network::servedSessionUser();
}

} // namespace service
