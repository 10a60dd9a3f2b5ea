// command.cc -- the `view` subcommand's options.
#include <CLI/CLI.hpp>

#include "commands/command.h"
#include "commands/common.h"
#include "commands/options.h"
#include "view/server.h"

namespace quorvel_tool {

// Declares the subcommand's options and pairs it with the action that runs it. CLI11 stores the
// parsed texts and paths in one heap-allocated State; the action, run later, turns the texts into
// numbers and typed options, then passes them to Serve and returns its result.
Command RegisterView(CLI::App& app, const GlobalOptions& global) {
  struct State {
    ViewOptions options;
    ReadTexts read;
    GeometryTexts geometry;
    Text port, lut, undo;
  };
  // Shared ownership keeps the State alive after this function returns: the options refer into it,
  // and the action holds a copy of the pointer.
  auto s = std::make_shared<State>();
  ViewOptions& o = s->options;
  CLI::App* c = app.add_subcommand("view", "Serve a browser viewer: scroll, window, paint a mask, measure it, save it");
  c->add_option("image", o.image, "NIfTI image, or DICOM directory, DICOMDIR or file")->required()->type_name("IMAGE");
  c->add_option("--labels", o.labels, "Atlas label map shown under the edit mask")->type_name("MAP");
  AddText(c, &s->lut, "--lut", "Colour table and names: MRIcron .lut, ITK-SNAP or Slicer", "FILE");
  c->add_option("--mask", o.mask, "Edit mask to load and save (default: IMAGE_mask.nii.gz beside the image)")
      ->type_name("MASK");
  AddText(c, &s->port, "--port", "Port on 127.0.0.1 (default 0: a free one)", "N");
  c->add_flag("--open", o.open, "Open the page in the desktop's browser (through a file only you can read)");
  AddText(c, &s->undo, "--undo-memory", "Memory for undo and redo, in MiB (default 256); the oldest steps go first",
          "MIB");
  c->add_flag("--recover", o.recover, "Apply the unsaved changes an earlier session left in MASK.journal");
  AddGeometryOptions(c, &s->geometry);
  AddSeriesOptions(c, &s->read);
  // `global` is captured by reference, so it must outlive the returned command.
  return {c, [s, &global] {
            ViewOptions& o = s->options;
            o.read = ParseReadOptions(s->read, global);
            o.geometry = ParseGeometryOptions(s->geometry);
            if (s->port.given()) o.port = int(ParseInteger("--port", s->port.value, 0, 65535));
            // Widened before the shift, so that the upper limit of 1048576 MiB becomes 2^40 bytes
            // instead of overflowing an int; 256 gives 268435456.
            if (s->undo.given()) o.undoBytes = uint64_t(ParseInteger("--undo-memory", s->undo.value, 1, 1 << 20)) << 20;
            Requires(s->lut, "--lut", !o.labels.empty(), "--labels");
            o.lut = s->lut.value;
            return Serve(o);
          }};
}

}  // namespace quorvel_tool
