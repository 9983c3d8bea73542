// "users.dat" and "admins.dat" come from service drives: any file must load or be refused without harm.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "frameworklib/core/app/user_list.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 1 << 16) return 0;
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // The same bytes as both lists, and as an administrators file offered for import.
    std::string admins = fuzzutil::writeScratch("in-admins.dat", bytes);
    std::string users = fuzzutil::writeScratch("in-users.dat", bytes.substr(size / 2));
    UserLists lists(fuzzutil::scratch());
    lists.CheckAdminsFile(admins);
    lists.LoadUsers(admins.c_str(), users.c_str());
    for (std::int32_t list : {UsersList, AdminsList}) {
        std::string name;
        std::int32_t level = 0;
        for (std::int32_t i = 0; i < lists.Count(list); ++i) {
            lists.GetUser(list, i, name, &level);
            std::string login = name;
            lists.CheckLogin(login, "secret", true);
        }
    }
    // What was saved must load again.
    UserLists again(fuzzutil::scratch());
    again.LoadUsers(again.AdminsPath().c_str(), again.UsersPath().c_str());
    return 0;
}
