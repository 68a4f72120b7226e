/* SPDX-License-Identifier: MIT */
// The plugin list and its life: the load pass (find, load, screen and place
// every plugin of a directory), the open pass, the close pass in close order,
// the wait for calls still running, and unloading. The list changes on the
// main thread only; every other thread reads the published table, an
// immutable copy made whenever the list changes.
#pragma once

#include <wx/string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "call_mark.h"
#include "plugin_info.h"

class ReplyGates;

class PluginList {
  public:
    PluginList();
    ~PluginList();
    PluginList(const PluginList&) = delete;
    PluginList& operator=(const PluginList&) = delete;

    // Empties the list for a new start.
    void reset();
    // The load pass over the "*.so" files of `directory`. `core` and
    // `callback` (FlatPluginEvent) are handed to every Load; IOCTL request 1
    // runs with `gates`. False when the directory cannot be listed.
    // With several directories each is listed in turn; a file name found in
    // more than one is loaded from the first only. False when none can be
    // listed.
    bool load(const std::vector<wxString>& directories, void* core, PlugInEventCallback callback,
              const std::shared_ptr<ReplyGates>& gates);
    // Open of every plugin, in list order, with its result and time kept.
    void open();
    // The start-up Read of every plugin that accepts Reads.
    void startStartupReads(const std::shared_ptr<ReplyGates>& gates);
    // The stop's passes, a step at a time, so that each Close and Unload
    // can be watched (StopGuard): beginClose, the Close of each record in
    // list order, waitForCalls, the Unload and release of each in the same
    // order, endUnload.
    //
    // Refuses every later call on a call thread and sorts the list into
    // close order.
    void beginClose();
    // A Close or Unload as a call that reads nothing of the list: made while
    // the stop may go on without it. An empty one when there is nothing to
    // call.
    struct StopCall {
        PlugInEntry entry = PLUGIN_ENTRY_CLOSE;
        PlugInEntryPoint function = nullptr;
        vrv::guard::Mark mark = 0;
        explicit operator bool() const { return function != nullptr; }
        void operator()() const;
    };
    // The Close of record `index`, once its thread pointers are cleared;
    // empty for a record without a library or without Close.
    StopCall closeCall(size_t index);
    // Waits until no call runs in any plugin or `deadline` has passed,
    // running `between` between looks; true when none runs.
    bool waitForCalls(std::chrono::steady_clock::time_point deadline, const std::function<void()>& between);
    // The Unload of record `index`; empty as closeCall.
    StopCall unloadCall(size_t index);
    // Releases the library of record `index` after its Unload, unless a
    // call still runs in it, libraries are kept mapped, or `callStuck` (a
    // Close or Unload given up on is still inside it): then it stays mapped.
    void release(size_t index, bool callStuck);
    // Empties the list.
    void endUnload();
    // The two passes unwatched, on the calling thread: beginClose and every
    // Close; every Unload and release, and endUnload.
    void close();
    void unload();
    // Logs one line per plugin in the list (ID, masks, Read and Write, Load
    // and Open results) and the count loaded of the files found in
    // `directory`, with a warning when there were none.
    void logSummary(const wxString& directory) const;
    // Publishes the empty table and forgets the old ones: no reader is left,
    // unless `readerStuck` (a call given up on still runs on one of them):
    // then they stay allocated for the life of the process.
    void withdraw(bool readerStuck);

    // When set, unload leaves every library mapped after its Unload: only
    // the end of the process removes it, so that a thread a plugin left
    // running never finds its code gone. Off by default, so that a process
    // that starts cores again and again releases them.
    void setKeepLibrariesMapped(bool keep) { m_keepLibrariesMapped = keep; }

    std::vector<_PlugInInfo>& records() { return m_plugins; }
    const std::vector<_PlugInInfo>& records() const { return m_plugins; }
    // The latest published view of the list, for any thread. Valid until
    // withdraw.
    const PluginTable& table() const { return *m_table.load(std::memory_order_acquire); }

  private:
    // One directory of the load pass; `ids` and `found` (file name to the
    // directory it was loaded from) carry over from the ones before.
    void loadDirectory(const wxString& directory, std::set<uint32_t>& ids,
                       std::map<wxString, wxString>& found, void* core, PlugInEventCallback callback,
                       const std::shared_ptr<ReplyGates>& gates);
    void publish();

    std::vector<_PlugInInfo> m_plugins;
    // Of the latest load pass: the "*.so" files found, and whether the
    // directory could be listed at all.
    size_t m_candidates = 0;
    bool m_listed = false;
    // The files the latest load pass kept out after a crash or a hang.
    std::vector<std::string> m_quarantined;
    std::atomic<const PluginTable*> m_table;
    std::vector<std::unique_ptr<PluginTable>> m_tables;  // every table published; main thread
    bool m_keepLibrariesMapped = false;                  // main thread
};
