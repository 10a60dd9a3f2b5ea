// manual.cc -- quorvel's manual page and its bash completion, written from the command
// line itself (app.h), so that every command and option they list is one the tool takes,
// with the help it gives. Usage: quorvel_manual VERSION DATE MAN_PAGE COMPLETION
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app.h"

namespace {

using namespace quorvel_tool;

// Text safe in a roff line: backslashes doubled, a leading dot or quote escaped, dashes
// as minus signs where they begin an option.
std::string Roff(const std::string& text) {
  // Every dash is escaped, not just those that begin an option, so text that is already roff must
  // not be passed through here: its backslashes would be printed instead of obeyed.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // \e prints the escape character itself; a bare backslash would start a roff request inside
    // the line.
    if (c == '\\') out += "\\e";
    else if (c == '-') out += "\\-";
    else if (c == '\n') out += "\n.br\n";
    else out += c;
    // A newline has just put the next character at the start of an output line, where roff would
    // take a dot or quote as a request. The zero-width \& stops that: "a", newline, ".b" comes out
    // as the lines a, .br and \&.b.
    if ((c == '\n' || i == 0) && i + 1 < text.size() && (text[i + 1] == '.' || text[i + 1] == '\'')) out += "\\&";
  }
  // The loop looks one character ahead, so the very first character has to be covered here: ".nii"
  // becomes "\&.nii".
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out = "\\&" + out;
  return out;
}

// Options with a dash name, long or short. Together with Positional this splits an app's options
// in two with no overlap. The pointers belong to `app`, which must outlive the result.
std::vector<const CLI::Option*> Named(const CLI::App* app) {
  return app->get_options([](const CLI::Option* o) { return !o->get_lnames().empty() || !o->get_snames().empty(); });
}

// The exact complement of Named: arguments known by their place on the command line alone.
std::vector<const CLI::Option*> Positional(const CLI::App* app) {
  return app->get_options([](const CLI::Option* o) { return o->get_lnames().empty() && o->get_snames().empty(); });
}

// Short names come before long ones, each with its dashes: o and output give "-o, --output". The
// first name gets no comma, whichever kind it is.
std::string OptionNames(const CLI::Option* o) {
  std::string names;
  for (const std::string& s : o->get_snames()) names += (names.empty() ? "-" : ", -") + s;
  for (const std::string& l : o->get_lnames()) names += (names.empty() ? "--" : ", --") + l;
  return names;
}

// The value an option takes, as its help shows it: a metavar, or nothing for a flag.
std::string Value(const CLI::Option* o) { return o->get_type_size() == 0 ? "" : o->get_type_name(); }

// Returns finished roff, font changes included, so the caller prints it without Roff. A required
// argument stands bare, an optional one in brackets; the type name is preferred to the option's
// own name where it has one.
std::string Synopsis(const CLI::App* command) {
  std::string line = "\\fBquorvel " + command->get_name() + "\\fR";
  for (const CLI::Option* o : Positional(command)) {
    const std::string name = o->get_type_name().empty() ? o->get_name() : o->get_type_name();
    line += o->get_required() ? " \\fI" + name + "\\fR" : " [\\fI" + name + "\\fR]";
  }
  line += " [\\fIoptions\\fR]";
  return line;
}

// The fixed text is roff written by hand, with its dashes already escaped; descriptions and option
// names taken from the app go through Roff. `version` and `date` are written as given.
void Page(const ToolApp& tool, const std::string& version, const std::string& date, std::ostream& out) {
  out << ".TH QUORVEL 1 \"" << date << "\" \"quorvel " << version << "\" \"User Commands\"\n"
      << ".SH NAME\nquorvel \\- render, edit and measure label volumes with the Quorvel library\n"
      << ".SH SYNOPSIS\n\\fBquorvel\\fR [\\fB\\-\\-max\\-memory\\fR \\fISIZE\\fR] \\fIcommand\\fR [\\fIoptions\\fR]\n"
      << ".br\n\\fBquorvel \\-\\-version\\fR\n"
      << ".SH DESCRIPTION\n"
      << "\\fBquorvel\\fR reads NIfTI\\-1 and NIfTI\\-2 images (.nii, .nii.gz, .hdr/.img pairs), DICOM series "
         "(a directory searched recursively, a DICOMDIR or a single file) and PNG pictures, and runs the Quorvel "
         "library's operations on them: slices rendered through a grey window with label colours, mosaics at true "
         "proportions, every label of a label map measured in one pass, painting captured back to masks, masks "
         "united, composed and relabelled, and a browser viewer on 127.0.0.1 to paint and measure a mask.\n"
      << ".PP\nWhere two images meet, their grids are compared in world space; grids that coincide up to a "
         "permutation or flip of the voxel axes are paired voxel for voxel. Pictures are turned as a radiological "
         "viewer turns them, from the affine. Results go to standard output; warnings (prefixed "
         "\\fBwarning:\\fR) and errors (prefixed \\fBquorvel:\\fR) to standard error. Every output is written to a "
         "temporary beside its target and renamed over it only when complete.\n"
      << ".SH GLOBAL OPTIONS\n";
  // Each .TP entry is a tag line, then its text. A flag has an empty Value and gets no italic
  // metavar after its names.
  for (const CLI::Option* o : Named(&tool.app)) {
    out << ".TP\n\\fB" << Roff(OptionNames(o)) << "\\fR";
    if (!Value(o).empty()) out << " \\fI" << Roff(Value(o)) << "\\fR";
    out << "\n" << Roff(o->get_description()) << "\n";
  }
  out << ".SH COMMANDS\n";
  for (const Command& c : tool.commands) {
    // The full stop is added here, so a command's description should not end in one of its own.
    out << ".SS " << c.app->get_name() << "\n" << Synopsis(c.app) << "\n.PP\n" << Roff(c.app->get_description()) << ".\n";
    for (const CLI::Option* o : Positional(c.app)) {
      out << ".TP\n\\fI" << Roff(o->get_type_name().empty() ? o->get_name() : o->get_type_name()) << "\\fR\n"
          << Roff(o->get_description()) << "\n";
    }
    for (const CLI::Option* o : Named(c.app)) {
      // Help would otherwise be repeated under each command that has it; the global list above
      // does not leave it out.
      if (o->get_name() == "--help") continue;
      out << ".TP\n\\fB" << Roff(OptionNames(o)) << "\\fR";
      if (!Value(o).empty()) out << " \\fI" << Roff(Value(o)) << "\\fR";
      out << "\n" << Roff(o->get_description()) << "\n";
    }
  }
  // Unlike the option lists, this table and the examples are not derived from the app: a change to
  // an exit code or to an option used in them has to be made here by hand.
  out << ".SH EXIT STATUS\n"
      << ".TP\n0\nsuccess\n.TP\n2\na bad command line: an unknown command, an option out of range or without the "
         "option it needs, an output name the command does not write\n"
      << ".TP\n3\nan unreadable input: missing, not a regular file, not NIfTI, DICOM or PNG, shorter than its header "
         "claims, damaged\n"
      << ".TP\n4\nunsupported data: a datatype, values that do not fit, a claim beyond the memory limit, an unusable "
         "voxel size; out of memory\n"
      << ".TP\n5\ninputs that do not fit together: grids, dimensions, a slice or volume out of range, a picture of "
         "another size\n"
      << ".TP\n6\nan output not written\n"
      << ".SH EXAMPLES\n.nf\n"
      << "quorvel info ct/\n"
      << "quorvel render ch2.nii.gz \\-\\-labels aal.nii.gz \\-\\-lut aal.nii.lut \\-\\-axis coronal \\-o atlas.png\n"
      << "quorvel labels aal.nii.gz \\-\\-lut aal.nii.lut \\-\\-format csv\n"
      << "quorvel mosaic ch2.nii.gz \\-\\-labels aal.nii.gz \\-\\-outline \\-\\-legend \\-\\-colorbar \\-o mosaic.png\n"
      << "quorvel view ct/ \\-\\-mask lesion.nii.gz\n.fi\n"
      << ".SH SEE ALSO\nThe README of the quorvel\\-tools package, and \\fI/usr/include/quorvel.h\\fR for the library.\n";
}

// A bash completion function: commands after `quorvel`, each command's options after it,
// and file names for everything else.
void Completion(const ToolApp& tool, std::ostream& out) {
  // `commands` is joined without a leading space, while `global` begins with one that substr(1)
  // drops below. That call needs at least one named global option, since substr(1) throws on an
  // empty string.
  std::string commands, global;
  for (const Command& c : tool.commands) commands += (commands.empty() ? "" : " ") + c.app->get_name();
  for (const CLI::Option* o : Named(&tool.app)) global += " " + o->get_name();
  // The script's loop looks for the command as the first word that is not an option. --max-memory
  // takes a value, so the word after it is stepped over: in "quorvel --max-memory 2G render", 2G
  // is not mistaken for the command. Another global option with a separate value would need the
  // same case.
  out << "# bash completion for quorvel, written from its command line\n"
      << "_quorvel() {\n"
      << "  local cur=${COMP_WORDS[COMP_CWORD]} command= i\n"
      << "  for ((i = 1; i < COMP_CWORD; ++i)); do\n"
      << "    case ${COMP_WORDS[i]} in --max-memory) ((++i)) ;; -*) ;; *) command=${COMP_WORDS[i]}; break ;; esac\n"
      << "  done\n"
      << "  if [[ -z $command ]]; then\n"
      << "    if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W '" << global.substr(1) << "' -- \"$cur\"))\n"
      << "    else COMPREPLY=($(compgen -W '" << commands << "' -- \"$cur\")); fi\n"
      << "    return\n"
      << "  fi\n"
      << "  local options=\n"
      << "  case $command in\n";
  // One case branch per command, offering long names alone. --max-memory is a global option, added
  // to each list by hand because Named(c.app) looks at the command's own options.
  for (const Command& c : tool.commands) {
    std::string options;
    for (const CLI::Option* o : Named(c.app))
      for (const std::string& l : o->get_lnames()) options += (options.empty() ? "--" : " --") + l;
    out << "    " << c.app->get_name() << ") options='" << options << " --max-memory' ;;\n";
  }
  // A word without a dash after the command completes to file names. The redirection hides the
  // error of a shell that has no compopt; completion then still works, without the file name
  // handling.
  out << "  esac\n"
      << "  if [[ $cur == -* ]]; then COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
      << "  else COMPREPLY=($(compgen -f -- \"$cur\")); compopt -o filenames 2>/dev/null; fi\n"
      << "}\n"
      << "complete -F _quorvel quorvel\n";
}

}  // namespace

int main(int argc, char** argv) {
  // The program's name and its four arguments.
  if (argc != 5) {
    std::fprintf(stderr, "usage: quorvel_manual VERSION DATE MAN_PAGE COMPLETION\n");
    return 2;
  }
  const std::unique_ptr<ToolApp> tool = BuildApp();
  // Both texts are built in memory before a file is opened, so an exception while building them
  // leaves the targets untouched.
  std::ostringstream page, completion;
  Page(*tool, argv[1], argv[2], page);
  Completion(*tool, completion);
  for (const auto& [path, text] : {std::pair<const char*, std::string>{argv[3], page.str()}, {argv[4], completion.str()}}) {
    std::ofstream file(path, std::ios::binary);
    file << text;
    // Covers the open as well as the write: a stream that failed to open stays failed through <<
    // and flush. The first failure ends the run, so the manual page may already be written when
    // the completion fails.
    if (!file.flush()) {
      std::fprintf(stderr, "quorvel_manual: cannot write %s\n", path);
      return 6;
    }
  }
  return 0;
}
