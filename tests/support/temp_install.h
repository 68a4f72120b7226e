/* SPDX-License-Identifier: MIT */
// The temporary install every test fixture builds on: a directory of its own
// under $TMPDIR, with plugins/ beside the would-be executable "vurevevuvo" the
// core is constructed with (or a real copy of the service), removed with
// everything in it when the object goes.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kit {

// A fresh temporary directory, removed with everything in it at destruction.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_path; }
    // A path in the directory.
    std::string file(const std::string& name) const { return m_path + "/" + name; }
    std::string operator/(const std::string& name) const { return file(name); }

  private:
    std::string m_path;
};

// What a service started by a test sees of /tmp: a file system of its own
// that holds every entry of the real /tmp, bound in at its path, except the
// single-instance lock file the service takes there. That lock is then the
// service's own, and the services of tests that run in parallel never meet
// on it, while everything else under /tmp (temporary directories, a build
// tree or a checkout below /tmp) stays where it was. Made before the fork;
// entered in the child, before the exec.
//
// Whoever leaves such a file system last takes it down: its bind mounts
// keep every entry of /tmp they hold, also one that another process has
// since removed, and the last process frees them (and syncs the freed
// blocks away) in its exit. A loaded machine's service then seems to end
// seconds after it has. So the parent keeps the file system
// (keepNamespace) and lets it go once what runs in it has ended.
class PrivateTmp {
  public:
    PrivateTmp();
    ~PrivateTmp();
    PrivateTmp(const PrivateTmp&) = delete;
    PrivateTmp& operator=(const PrivateTmp&) = delete;

    // System calls only, for the child of a fork. False when this process
    // may not have a mount namespace of its own: the child then shares /tmp.
    bool enter() const;
    // In the parent, once it has forked `child`: waits until the child has
    // entered (or has ended or exec'd without) and returns a descriptor
    // that keeps its mount namespace, or -1 when there is none of its own.
    int keepNamespace(pid_t child);

  private:
    struct Entry {
        std::string name;
        bool directory = false;
    };
    int m_realTmp = -1;
    // The child tells the parent through this that it has entered.
    int m_entered[2] = {-1, -1};
    std::vector<Entry> m_entries;
};

// Mount namespaces kept by keepNamespace, each let go (closed) once no
// process in it runs any more.
class KeptNamespaces {
  public:
    KeptNamespaces() = default;
    ~KeptNamespaces();
    KeptNamespaces(const KeptNamespaces&) = delete;
    KeptNamespaces& operator=(const KeptNamespaces&) = delete;

    void add(int descriptor);
    // Lets go of each namespace that none of `processes` that still runs
    // is in.
    void releaseUnused(const std::vector<pid_t>& processes);
    void releaseAll();

  private:
    std::vector<int> m_descriptors;
};

// A temporary executable directory: plugins/ (unless withPlugins is false)
// beside the executable's path.
class TempInstall : public TempDir {
  public:
    explicit TempInstall(bool withPlugins = true);

    std::string pluginsDir() const { return file("plugins"); }
    std::string pluginPath(const std::string& name) const { return pluginsDir() + "/" + name; }
    // The executable's path the core is constructed with.
    std::string exePath() const { return file("vurevevuvo"); }

    // Copies any file into plugins/ under `name`; returns the copy's path.
    std::string addPluginFile(const std::string& from, const std::string& name) const;
    // Writes bytes into plugins/<name>; returns its path.
    std::string writePluginFile(const std::string& name, const std::string& bytes) const;
    // Copies the executable `from` to exePath(), runnable.
    std::string installExecutable(const std::string& from) const;
};

// Copies `from` to <dir>/vurevevuvo beside an empty plugins/ directory and
// makes it runnable; returns its path.
std::string installExecutable(const std::string& from, const std::string& dir);

// While it lives, the working directory of the process is `dir`, as the
// executable's directory is the service's (the settings file is read and
// written there); the previous one is put back when it goes.
class WorkingDirectory {
  public:
    explicit WorkingDirectory(const std::string& dir);
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

    // Whether the change of directory succeeded.
    bool entered() const { return m_entered; }
    // Goes back to the previous directory now; true when that worked (or
    // there was nothing to undo).
    bool restore();

  private:
    std::string m_previous;
    bool m_entered = false;
};

}  // namespace kit
