// One agent per configuration file and per request folder.
//
// A lock is named by a key (a kind word and a canonical path, see
// CanonicalPath) and lives as long as the process that took it unless it is given
// back (ReleaseInstanceLock), and a process that ends in any way (a crash or a kill
// included) leaves none behind.
//
// POSIX: flock on "kelvora-tools-<hash of the key>.lock" in a folder only
// this user can write (PrivateFolder(Locks): the user's own state folder
// under the home the user database names, whatever the environment says;
// never a shared one), opened without following a link and
// only as a plain file of this user's; the holder writes its process id
// into the file. A lock that cannot be taken is an error: the caller stops
// rather than run beside another agent.
// Windows: a named mutex "Global\kelvora-tools-<hash>" owned by the taking
// task, so agents of every user logged on to the PC see each other (a name
// per session would not); the holder's process id is kept beside it in the
// user's temporary folder. A mutex another user made is not open to this
// one: that counts as held by another user (otherUser), the process id
// unknown.
//
// POSIX: may be called from any task; the lock belongs to the process.
// Windows: a mutex belongs to the task that took it and is given up
// (abandoned, which the next taker counts as free) when that task ends: take
// it on a task that lives as long as the process, the main task.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/lock_state.h"

namespace kelvora::platform {

// The lock's name for a key: "kelvora-tools-<hash of the key>".
std::string InstanceLockName(std::string_view key);

// Takes the lock for this process. Gives held=false when this process now
// holds it (or held it already), held=true with the holder when another does.
Result<LockState> TakeInstanceLock(std::string_view key);
// Gives a lock this process holds back (a request folder no longer
// watched after new settings). Windows: on the task that took it.
void ReleaseInstanceLock(std::string_view key);
// Whether a process holds the lock, without taking it.
Result<LockState> InstanceLockHolder(std::string_view key);

}  // namespace kelvora::platform
