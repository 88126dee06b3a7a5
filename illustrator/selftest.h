// The bridge's self-test, for a person who runs it by hand (the vl-illustrator-self-test program):
// it connects, makes a scratch document with a test rectangle, selects it, captures it, places
// the capture back, discards the scratch document, and writes one line per step to standard
// output. The user's documents are left alone.
//
// It prepares its own thread for automation, so it can run on a console program's main thread;
// it must not run beside the engine's worker in one process.
#pragma once

namespace illustrator_com {

// 0 when every step worked, 1 otherwise, in the manner of an exit code.
int _probe();

}  // namespace illustrator_com
