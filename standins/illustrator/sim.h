// The simulated Illustrator: an object model with the scripting members the bridge uses, over a
// scene file (see scene.h for its format).
//
// Where a program finds its scene: the file named by use_scene(), or else by the environment
// variable VL_SIM_ILLUSTRATOR_SCENE, read when the first connection is made. Without either,
// Illustrator counts as not installed. The simulator reads the file when it starts and again
// whenever the file changed on disk, and saves every change the engine makes back to it, so a
// test can write a scene, run the engine as a black box and read the scene afterwards.
//
// How programs reach it: off Windows the simulator is the automation seam's backend, installed
// when this library is linked into a program; on Windows, install() registers it as an
// in-process COM server for the three ProgIDs, so that the COM backend itself is exercised.
//
// The three ProgIDs: Illustrator.Application, Illustrator.ImageCaptureOptions and
// Illustrator.RGBColor. Creating any of them starts the simulated application when it is not
// running; objects of an application that quit, or that use_scene() replaced, answer every
// access with the automation error "The RPC server is unavailable.".
//
// All state is process-wide and guarded by one lock, never held while a scripted hang sleeps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platform/automation.h"
#include "standins/illustrator/scene.h"

namespace sim_illustrator {

inline constexpr const char* SCENE_ENV = "VL_SIM_ILLUSTRATOR_SCENE";

// Points the simulator at a scene file and reads it (std::runtime_error when it cannot be
// read). A running application is stopped: its objects stop answering, and the next connection
// starts a fresh one. The launch count starts again from 0.
void use_scene(const std::filesystem::path& scene_file);

// Forgets the scene chosen by use_scene() and everything read from it (documents, scripted
// faults), and stops a running application, so that the next connection reads the environment
// variable again as at the program's start.
void reset();

// Makes the running application quit, as if the user closed it.
void quit();

// Creates an object for a ProgID: the automation backend of this process.
vl_platform::automation::Object create(std::string_view progid);

// Makes the simulator reachable through the automation seam (see above). Idempotent.
void install();
// Makes it unreachable again: creating any of the ProgIDs then fails (off Windows as an
// unknown ProgID; on Windows the ProgIDs stay registered for the user, and creation fails
// because no class object answers, as for a registration that outlived its program).
void uninstall();

struct Stats {
  int launches = 0;         // application starts since use_scene()
  bool running = false;
  std::int64_t calls = 0;   // member accesses answered by the running application
};
Stats stats();

// The state as the simulator holds it now (after reading a changed file).
Scene current_scene();

}  // namespace sim_illustrator
