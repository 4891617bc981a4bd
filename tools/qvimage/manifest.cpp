/*
 * Parses a TOML build manifest into a Manifest and turns Module_input entries into Module_spec
 * values. load_manifest checks a table for unknown keys before it reads the known ones, and
 * reports bad content as Input_error with the path and line concerned. It only records the
 * modules' file paths; load_module reads the files later, after module_meta has settled name,
 * command line and attributes. Optional fields stay unset where their key is absent, so a later
 * step can still tell "not given" from a given value.
 */
#include "manifest.h"

#include "file_io.h"
#include "module_compression.h"
#include "formats/format_error.h"

#include <toml++/toml.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

namespace qvimage {

namespace fs = std::filesystem;
using bimg::Input_error;

// The numbers matter beyond this table: store_module treats kinds 1 to 3 as programs whose ELF
// headers it checks, and 0 as plain data. Names match exactly, case included.
unsigned kind_from_name(const std::string &n) {
  if (n == "kernel")
    return 1;
  if (n == "root-pager" || n == "pager")
    return 2;
  if (n == "root-task" || n == "roottask")
    return 3;
  if (n == "module")
    return 0;
  throw Input_error("unknown module kind '" + n + "' (kernel, root-pager, root-task, module)");
}

bimg::Attr parse_attr(const std::string &text) {
  // Only the first '=' splits: "a=b=c" gives key "a" and value "b=c", and "a=" gives an empty
  // value.
  size_t eq = text.find('=');
  if (eq == std::string::npos || eq == 0)
    throw Input_error("attribute '" + text + "' is not KEY=VALUE");
  return {text.substr(0, eq), text.substr(eq + 1)};
}

namespace {

std::string where(const toml::node &n, const std::string &path) {
  std::ostringstream s;
  s << path << ":" << n.source().begin.line;
  return s.str();
}

std::string need_string(const toml::node &n, const std::string &key, const std::string &path) {
  // Other types are refused, not converted: an integer 5 does not become "5".
  if (auto v = n.value<std::string>())
    return *v;
  throw Input_error(where(n, path) + ": '" + key + "' must be a string");
}

void no_unknown_keys(const toml::table &t, const std::set<std::string> &known, const std::string &ctx,
                     const std::string &path) {
  for (auto &&[k, v] : t)
    if (!known.count(std::string(k.str())))
      throw Input_error(where(v, path) + ": unknown key '" + std::string(k.str()) + "' in " + ctx);
}

} // namespace

Manifest load_manifest(const std::string &path) {
  std::vector<uint8_t> bytes = read_file(path);
  toml::table root;
  try {
    root = toml::parse(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), path);
  } catch (const toml::parse_error &e) {
    std::ostringstream s;
    // Syntax errors become Input_error like the other faults in the manifest, so a caller has one
    // type to handle for bad content.
    s << path << ":" << e.source().begin.line << ":" << e.source().begin.column << ": "
      << e.description();
    throw Input_error(s.str());
  }
  const fs::path dir = fs::path(path).parent_path();
  // With the manifest "img/m.toml", "k.elf" becomes "img/k.elf" while "/k.elf" stays. A manifest
  // named without a directory has an empty parent path, and its paths are left alone.
  auto rel = [&](const std::string &p) { return fs::path(p).is_absolute() || dir.empty() ? p : (dir / p).string(); };

  Manifest m;
  no_unknown_keys(root, {"stub", "output", "loader_cmdline", "platform", "qemu_cmd", "info_url", "build_host",
                         "build_name", "build_user", "source_date_epoch", "module"},
                  "the manifest", path);
  // An absent key leaves dst unset; a present one must be a string, even if it is empty.
  auto opt = [&](const char *key, std::optional<std::string> &dst, bool is_path) {
    if (const toml::node *n = root.get(key))
      dst = is_path ? rel(need_string(*n, key, path)) : need_string(*n, key, path);
  };
  opt("stub", m.stub, true);
  opt("output", m.output, true);
  opt("loader_cmdline", m.loader_cmdline, false);
  opt("platform", m.platform, false);
  opt("qemu_cmd", m.qemu_cmd, false);
  opt("info_url", m.info_url, false);
  opt("build_host", m.build_host, false);
  opt("build_name", m.build_name, false);
  opt("build_user", m.build_user, false);
  if (const toml::node *n = root.get("source_date_epoch")) {
    std::optional<int64_t> v = n->value<int64_t>();
    // value<int64_t>() alone also converts some other types, such as a boolean, so the node's own
    // type is tested as well.
    if (!n->is_integer() || !v || *v < 0)
      throw Input_error(where(*n, path) + ": 'source_date_epoch' must be a number of seconds (0 or more)");
    m.source_date_epoch = *v;
  }

  if (const toml::node *mods = root.get("module")) {
    const toml::array *arr = mods->as_array();
    if (!arr)
      throw Input_error(where(*mods, path) + ": 'module' must be an array of tables ([[module]])");
    unsigned i = 0;
    for (const toml::node &e : *arr) {
      const toml::table *t = e.as_table();
      // Counted from 0: "module 2" is the third [[module]] table.
      std::string ctx = "module " + std::to_string(i);
      if (!t)
        throw Input_error(where(e, path) + ": " + ctx + " is not a table");
      no_unknown_keys(*t, {"kind", "file", "name", "cmdline", "attrs", "compress", "lz4_frame"}, ctx, path);
      Module_input in;
      in.origin = path + " " + ctx;
      const toml::node *file = t->get("file");
      if (!file)
        throw Input_error(where(e, path) + ": " + ctx + " has no 'file'");
      in.file = rel(need_string(*file, "file", path));
      in.kind = 0;
      if (const toml::node *k = t->get("kind"))
        in.kind = kind_from_name(need_string(*k, "kind", path));
      if (const toml::node *n = t->get("name"))
        in.name = need_string(*n, "name", path);
      if (const toml::node *c = t->get("cmdline"))
        in.cmdline = need_string(*c, "cmdline", path);
      // "none" sets the level to 0, which differs from no key at all: unset leaves the choice to
      // the build's own level.
      if (const toml::node *c = t->get("compress"))
        in.compress = parse_compression(need_string(*c, "compress", path), where(*c, path) + ": 'compress' of " + ctx);
      if (const toml::node *fr = t->get("lz4_frame")) {
        // The type is tested beside the value here too, so that no converted value passes for a
        // boolean.
        std::optional<bool> v = fr->value<bool>();
        if (!fr->is_boolean() || !v)
          throw Input_error(where(*fr, path) + ": 'lz4_frame' of " + ctx + " must be true or false");
        in.lz4_frame = *v;
      }
      // This asks whether compress is set, not whether it is above 0, so even "none" is refused
      // beside lz4_frame = true.
      if (in.lz4_frame && in.compress)
        throw Input_error(where(e, path) + ": " + ctx + " is an LZ4 frame already ('lz4_frame'): no 'compress'");
      if (const toml::node *a = t->get("attrs")) {
        const toml::table *at = a->as_table();
        if (!at)
          throw Input_error(where(*a, path) + ": 'attrs' of " + ctx + " must be a table");
        // Entries keep the order of the manifest text.
        std::vector<std::pair<int, bimg::Attr>> ordered;
        for (auto &&[k, v] : *at)
          ordered.push_back({int(v.source().begin.line) * 100000 + int(v.source().begin.column),
                             {std::string(k.str()), need_string(v, std::string(k.str()), path)}});
        std::stable_sort(ordered.begin(), ordered.end(),
                         [](auto &x, auto &y) { return x.first < y.first; });
        for (auto &o : ordered)
          in.attrs.push_back(o.second);
      }
      m.modules.push_back(in);
      ++i;
    }
  }
  return m;
}

bimg::Module_spec module_meta(const Module_input &in) {
  bimg::Module_spec s;
  s.kind = in.kind;
  // For "img/root.elf" the default name is "root.elf". The name must be settled before the command
  // line, which falls back to it; a name given as empty counts as given.
  s.name = in.name ? *in.name : fs::path(in.file).filename().string();
  s.cmdline = in.cmdline ? *in.cmdline : s.name;
  s.attrs = in.attrs;
  return s;
}

std::string empty_module_message(const Module_input &in) {
  return in.origin + ": '" + in.file + "' is empty; modules must not have zero size";
}

// The data is the file as read: compress and lz4_frame are not looked at here, so a file that is a
// frame stays one.
bimg::Module_spec load_module(const Module_input &in) {
  bimg::Module_spec s = module_meta(in);
  s.data = read_file(in.file);
  if (s.data.empty())
    throw Input_error(empty_module_message(in));
  return s;
}

} // namespace qvimage
