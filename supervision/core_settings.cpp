// SPDX-License-Identifier: MIT
#include "core_settings.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <tinyxml.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <vurevevuvo/plugin.h>
#include <wx/log.h>

#include "core_document.h"
#include "core_link.h"
#include "mutex.h"
#include "state_directory.h"
#include "supervised_core.h"

const char* const documentName = "core.xml";

namespace {

// The same bytes TiXmlDocument::SaveFile prints: one node per line, four
// blanks of indent per level.
std::string savedForm(const TiXmlDocument& document) {
    TiXmlPrinter printer;
    printer.SetIndent("    ");
    printer.SetLineBreak("\n");
    document.Accept(&printer);
    return printer.Str();
}

bool writeAll(int fd, const std::string& bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string directoryOf(const std::string& name) {
    const std::size_t slash = name.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : name.substr(0, slash);
}

// The rename itself is durable only once the directory is on disk too.
void syncDirectory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// The file a path names once every symbolic link on the way to it is
// followed, also when that file does not exist yet: a "core.xml" linked to a
// writable place (a read-only image's way) is read and written there.
// Relative link targets are taken from the link's directory.
std::string followLinks(std::string path) {
    for (int hop = 0; hop < 40; ++hop) {
        char target[PATH_MAX];
        const ssize_t length = ::readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0) return path;
        const std::string next(target, static_cast<std::size_t>(length));
        path = next[0] == '/' ? next : directoryOf(path) + "/" + next;
    }
    return path;
}

// Saves fail again and again for the same reason (a read-only directory
// stays read-only): each reason is logged when it first appears, and again
// only after a save has succeeded or failed otherwise.
class SaveFailures {
  public:
    // Whether a failure with `error` (0: a save that worked) is news.
    bool news(int error) {
        vrv::MutexLock hold(m_lock);
        const bool changed = error != m_last;
        m_last = error;
        return changed && error != 0;
    }

  private:
    vrv::Mutex m_lock;
    int m_last GUARDED_BY(m_lock) = 0;
};

// Only a regular file of a sensible size is read. TinyXML sizes its buffer
// from the file's end offset: a directory in the file's place reports one
// (LLONG_MAX on ext4) that no allocation can meet, and a huge (even sparse)
// file is read in full; either throws on the scheduler thread and ends the
// service. A FIFO would block the open instead.
bool isReadableSettingsFile(CoreLink& link, const char* name) {
    struct stat status;
    if (::stat(name, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    if (status.st_size > kMaxSettingsBytes) {
        link.log([&] {
            wxLogWarning("settings file %s is %lld bytes, more than %ld: ignored, the default applies", name,
                         static_cast<long long>(status.st_size), kMaxSettingsBytes);
        });
        return false;
    }
    return true;
}

// The settings document: what the file holds and what the plugins get.
TiXmlDocument settingsDocument(const CoreSettings& settings) {
    TiXmlElement memory("Memory");
    memory.SetAttribute("ID", vrv::printedNumber(PE_CORE_ID));
    memory.SetAttribute("Throttling", settings.throttling ? 1 : 0);
    if (settings.memoryLimit != kMemoryLimit)
        memory.SetAttribute("Limit", std::to_string(settings.memoryLimit));
    return vrv::coreDocument(memory, true);
}

// Creates `name` for writing, exclusively and without following a link: a
// link or file planted in its place is removed, never written through.
int createExclusively(const char* name) {
    constexpr int kFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::open(name, kFlags, 0666);
    if (fd < 0 && errno == EEXIST && ::unlink(name) == 0) fd = ::open(name, kFlags, 0666);
    return fd;
}

}  // namespace

bool replaceFile(const char* name, const std::string& bytes, int* error) {
    int ignored = 0;
    int& failure = error ? *error : ignored;
    failure = 0;
    // A fixed name rather than a unique one: only one service runs in a
    // directory, and a leftover from a crash is simply replaced. Within
    // the service two threads may save at once (the scheduler's save at
    // start-up and a direct one); without this lock one could truncate the
    // other's temporary file just before it is renamed into place. Never
    // destroyed: an exit() on another thread (a plugin's) must not destroy
    // it under a save still running.
    static vrv::Mutex& replacing = *new vrv::Mutex;
    vrv::MutexLock hold(replacing);
    const std::string temporary = std::string(name) + ".tmp";
    const int fd = createExclusively(temporary.c_str());
    if (fd < 0) {
        failure = errno;
        return false;
    }
    // Keep the permissions someone gave the old file.
    struct stat old;
    if (::stat(name, &old) == 0) ::fchmod(fd, old.st_mode & 07777);
    bool ok = writeAll(fd, bytes);
    ok = ok && ::fsync(fd) == 0;
    if (!ok) failure = errno;
    if (::close(fd) != 0 && ok) {
        failure = errno;
        ok = false;
    }
    if (ok && ::rename(temporary.c_str(), name) != 0) {
        failure = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    syncDirectory(directoryOf(name));
    return true;
}

// The settings a parsed document names, the default for what it lacks.
CoreSettings settingsOf(CoreLink& link, TiXmlDocument& document, const std::string& name) {
    CoreSettings settings;
    TiXmlHandle root(document.FirstChildElement());
    TiXmlElement* memory = root.FirstChildElement("Memory").ToElement();
    int value = 0;
    if (memory != nullptr && memory->QueryIntAttribute("Throttling", &value) == TIXML_SUCCESS)
        settings.throttling = value != 0;
    // A limit is a positive number of bytes; anything else keeps the
    // default.
    double limit = 0;
    if (memory != nullptr && memory->QueryDoubleAttribute("Limit", &limit) == TIXML_SUCCESS) {
        if (limit >= 1 && limit <= 4294967295.0)
            settings.memoryLimit = static_cast<uint32_t>(limit);
        else
            link.log([&] {
                wxLogWarning("settings file %s: Limit \"%s\" is no number of bytes; the default applies",
                             name, memory->Attribute("Limit"));
            });
    }
    return settings;
}

namespace {

// Writes `settings` to `file` (`name` with its links followed; `name` for the
// messages) and tells the plugins.
void saveSettings(CoreLink& link, const std::string& name, const std::string& file,
                  const CoreSettings& settings) {
    const TiXmlDocument document = settingsDocument(settings);

    // A failed write keeps the old file; the setting in force is the one
    // read, and the plugins are told it all the same.
    // Never destroyed, like the writer's lock: an exit() on a plugin's thread
    // must not destroy it under a save.
    static SaveFailures& failures = *new SaveFailures;
    int error = 0;
    replaceFile(file.c_str(), savedForm(document), &error);
    if (failures.news(error))
        link.log([&] {
            wxLogWarning("settings file %s could not be saved: %s; the settings in force are those read",
                         name, std::strerror(error));
        });
    link.use([&](SupervisedCore& core) { core.postXmlEvent(document, PE_TARGETED); });
}

}  // namespace

CoreSettings loadAllCoreSettings(CoreLink& link) {
    CoreSettings settings;
    const std::string name = vrv::statePath(documentName);
    const std::string file = followLinks(name);
    TiXmlDocument document(file.c_str());
    const bool readable = isReadableSettingsFile(link, file.c_str());
    if (readable && !document.LoadFile(TIXML_DEFAULT_ENCODING)) {
        // The operator's typo is kept for them to mend; the default
        // replaces it.
        const std::string kept = file + ".bad";
        const bool moved = ::rename(file.c_str(), kept.c_str()) == 0;
        const int error = errno;
        link.log([&] {
            wxLogWarning(
                "settings file %s is malformed (%s, line %d, column %d): %s, the default applies", name,
                document.ErrorDesc(), document.ErrorRow(), document.ErrorCol(),
                moved ? "kept as " + kept : "could not be kept as " + kept + ": " + std::strerror(error));
        });
    } else if (readable) {
        settings = settingsOf(link, document, name);
    }
    saveSettings(link, name, file, settings);
    return settings;
}

std::optional<CoreSettings> reloadCoreSettings(CoreLink& link) {
    const std::string name = vrv::statePath(documentName);
    const std::string file = followLinks(name);
    TiXmlDocument document(file.c_str());
    struct stat status;
    if (::stat(file.c_str(), &status) != 0) {
        const int error = errno;
        link.log([&] {
            wxLogWarning("settings file %s cannot be read again (%s): the settings in force are kept", name,
                         std::strerror(error));
        });
        return std::nullopt;
    }
    if (!isReadableSettingsFile(link, file.c_str())) {
        link.log([&] {
            wxLogWarning(
                "settings file %s is no regular file of at most %ld bytes: the settings in force are kept",
                name, kMaxSettingsBytes);
        });
        return std::nullopt;
    }
    if (!document.LoadFile(TIXML_DEFAULT_ENCODING)) {
        // Perhaps half written by whoever is changing it: neither applied
        // nor touched; the next SIGHUP reads it again.
        link.log([&] {
            wxLogWarning(
                "settings file %s does not parse (%s, line %d, column %d): the settings in force are kept "
                "and the file is left as it is",
                name, document.ErrorDesc(), document.ErrorRow(), document.ErrorCol());
        });
        return std::nullopt;
    }
    const CoreSettings settings = settingsOf(link, document, name);
    // Not written back: the file may already be a newer one of its writer's.
    link.use([&](SupervisedCore& core) { core.postXmlEvent(settingsDocument(settings), PE_TARGETED); });
    return settings;
}

bool loadCoreSettings(SupervisedCore& core) {
    CoreLink link(core);
    return loadAllCoreSettings(link).throttling;
}

void saveCoreSettings(SupervisedCore& core, bool enabled) {
    CoreSettings settings;
    settings.throttling = enabled;
    CoreLink link(core);
    saveCoreSettings(link, settings);
}

void saveCoreSettings(CoreLink& link, const CoreSettings& settings) {
    const std::string name = vrv::statePath(documentName);
    saveSettings(link, name, followLinks(name), settings);
}
