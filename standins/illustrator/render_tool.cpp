// vl-sim-illustrator-render: draws a scene file's document as a PNG, so that a person can see
// where results landed: the pasteboard in grey, the artboards in white (the active one with a
// darker outline), every item and placed image, and a blue frame around the selection.
//
//   vl-sim-illustrator-render SCENE OUT.png [--document N] [--ppi N]
//
// --document picks a document counted from 0 (default: the active one); --ppi sets the
// resolution (default: about 1000 pixels on the longer side). Exit code 0, or 2 with a message
// on standard error.
#include <cstdlib>
#include <iostream>
#include <string>

#include "standins/illustrator/render.h"
#include "standins/illustrator/scene.h"
#include "text/path_utf8.h"

int main(int argc, char** argv) {
  using namespace sim_illustrator;
  if (argc < 3) {
    std::cerr << "usage: vl-sim-illustrator-render SCENE OUT.png [--document N] [--ppi N]\n";
    return 2;
  }
  std::filesystem::path scene_file = vl_text::path_from_utf8(argv[1]), out = vl_text::path_from_utf8(argv[2]);
  int document = -1, ppi = 0;
  for (int i = 3; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--document" || a == "--ppi") && i + 1 < argc) {
      int v = std::atoi(argv[++i]);
      (a == "--document" ? document : ppi) = v;
    } else {
      std::cerr << "vl-sim-illustrator-render: unknown argument " << a << "\n";
      return 2;
    }
  }
  try {
    Scene scene = load_scene(scene_file);
    if (scene.documents.empty()) {
      std::cerr << "vl-sim-illustrator-render: the scene has no open document\n";
      return 2;
    }
    if (document < 0) document = scene.active_document;
    if (document >= static_cast<int>(scene.documents.size())) {
      std::cerr << "vl-sim-illustrator-render: the scene has no document " << document << "\n";
      return 2;
    }
    Raster r = render_overview(scene.documents[static_cast<size_t>(document)], scene_file.parent_path(), ppi);
    write_png(r, out);
    std::cout << vl_text::utf8_of(out) << ": " << r.width << " x " << r.height << " pixels\n";
  } catch (const std::exception& e) {
    std::cerr << "vl-sim-illustrator-render: " << e.what() << "\n";
    return 2;
  }
  return 0;
}
