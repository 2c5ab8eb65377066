// The process environment saved before a step that runs with raised ids
// and put back after it, so that whatever the step (or a library it calls)
// set or removed does not outlive it.
//
// Saves stack up per thread: each EnvRestore puts back the latest
// EnvBackup of its thread. A restore changes only the variables that
// differ from the save (no change, no write), so threads that do not touch
// the environment never race on it.
//
// The failure switch (qxc/store/faults.h) fails either call by its name.
#pragma once

namespace UlvoQXC {
namespace Utils {

// Saves the environment. 0; negative when it cannot be saved.
int EnvBackup();

// Puts the environment back as the latest save of this thread had it:
// variables changed or removed since get their saved value, variables added
// since go. 0; -EINVAL without a save; -EIO when a variable could not be
// put back (the others are).
int EnvRestore();

}  // namespace Utils
}  // namespace UlvoQXC
