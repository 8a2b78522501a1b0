/*
 * Maps the program's "User/..." names to real paths, from one process-wide set of places.
 * ChooseUserFiles or UseUserFilePlaces sets that record and UserFile reads it on each call, so a
 * path built before the choice keeps its program-folder form.
 */
#include "Core/UserFiles.h"

#include "Platform/UserFolders.h"

namespace
{
constexpr std::string_view UserPrefix = "User/";

UserFilePlaces& Places()
{
    // Starts with inProgramFolder true, so names pass through unchanged until a choice is made.
    static UserFilePlaces places;
    return places;
}

bool IsLogName(std::string_view name)
{
    return name.ends_with(".log") || name.ends_with(".log_old");
}
} // namespace

UserFilePlaces ChooseUserFiles(const std::filesystem::path& programFolder)
{
    UserFilePlaces places;
    if (!CanWriteFolder(programFolder / "User"))
    {
        places.inProgramFolder = false;
        places.config = UserFolder(UserFolderKind::Config);
        places.state = UserFolder(UserFolderKind::State);
        places.data = UserFolder(UserFolderKind::Data);
    }
    Places() = places;
    return places;
}

void UseUserFilePlaces(const UserFilePlaces& places)
{
    Places() = places;
}

const UserFilePlaces& CurrentUserFilePlaces()
{
    return Places();
}

std::string UserFile(std::string_view path)
{
    const UserFilePlaces& places = Places();
    if (places.inProgramFolder || !path.starts_with(UserPrefix)) return std::string(path);
    const std::string_view rest = path.substr(UserPrefix.size());
    // Only the first path component picks the folder: "User/RunHistory/x.log" yields "RunHistory"
    // and goes to data, not to state. Without a slash, find returns npos and the whole rest is
    // taken.
    const std::string_view first = rest.substr(0, rest.find('/'));
    const std::filesystem::path& base = first == "settings.ini" || first == "guipos.ini" ? places.config
                                        : first == "Headless" || IsLogName(first)        ? places.state
                                                                                         : places.data;
    return (base / rest).string();
}
