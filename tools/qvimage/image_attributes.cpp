#include "image_attributes.h"

#include "boards/qemu_virt.h"
#include "formats/format_error.h"
#include "tools/board_list.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace qvimage {

namespace {

std::string env(const char *name) {
  const char *v = std::getenv(name);
  return v ? v : "";
}

std::string default_host() {
  char b[256] = {};
  if (gethostname(b, sizeof b - 1) == 0 && b[0])
    return b;
  return env("HOSTNAME");
}

std::string default_user() {
  std::string u = env("USER");
  if (u.empty())
    u = env("LOGNAME");
  if (u.empty())
    if (const passwd *pw = getpwuid(getuid()))
      u = pw->pw_name;
  return u;
}

// The full name from the account's GECOS field, else the user name.
std::string default_name(const std::string &user) {
  std::string n = env("QVIMAGE_BUILDER_NAME");
  if (!n.empty())
    return n;
  if (const passwd *pw = getpwuid(getuid())) {
    std::string g = pw->pw_gecos ? pw->pw_gecos : "";
    g = g.substr(0, g.find(','));
    if (!g.empty())
      return g;
  }
  return user;
}

} // namespace

std::string rambase_for(const std::string &platform) {
  if (const boards::Board *b = qvtool::find_board(platform))
    return bimg::hex(b->loader_ram_base);
  throw bimg::Input_error("unknown platform '" + platform + "' (known: " + qvtool::board_names(", ") + ")");
}

std::string date_text(std::optional<long long> epoch) {
  std::string sde = epoch ? std::to_string(*epoch) : env("SOURCE_DATE_EPOCH");
  std::tm tm{};
  char zone[64];
  if (!sde.empty()) {
    char *end = nullptr;
    errno = 0;
    long long t = std::strtoll(sde.c_str(), &end, 10);
    if (errno || *end || t < 0)
      throw bimg::Input_error("SOURCE_DATE_EPOCH='" + sde + "' is not a number of seconds");
    std::time_t tt = std::time_t(t);
    gmtime_r(&tt, &tm);
    std::snprintf(zone, sizeof zone, "UTC+0000");
  } else {
    std::time_t tt = std::time(nullptr);
    localtime_r(&tt, &tm);
    std::strftime(zone, sizeof zone, "%Z%z", &tm);
  }
  char b[128];
  std::strftime(b, sizeof b, "%Y-%m-%d %H:%M:%S ", &tm);
  return std::string(b) + zone;
}

std::vector<bimg::Attr> image_attributes(const Image_attr_options &o) {
  const std::string rambase = rambase_for(o.platform);
  const std::string date = date_text(o.date_epoch);
  // A reproducible build (SOURCE_DATE_EPOCH set, or a date from a manifest)
  // takes nothing from who builds it where: the identity is empty unless given.
  const bool reproducible = o.date_epoch.has_value() || !env("SOURCE_DATE_EPOCH").empty();
  const std::string host = o.host ? *o.host : reproducible ? "" : default_host();
  const std::string user = o.user ? *o.user : reproducible ? "" : default_user();
  const std::string name = o.name ? *o.name : reproducible ? "" : default_name(user);
  // For qemu-virt a command that boots the image as it is (firmware, FAT
  // drive and all): QEMU's -kernel alone cannot start an EFI application.
  // An S32G image runs in no QEMU machine (its UART address is RAM in virt);
  // it keeps the traditional value, so its layout stays as it was.
  const std::string qemu = o.qemu_cmd                               ? *o.qemu_cmd
                           : o.platform == boards::qemu_virt::name ? "qvimage run $QVIMAGE_FILE"
                                                                    : "qemu-system-aarch64 -kernel $QVIMAGE_FILE -serial stdio -vnc :4   ";
  return {
      {"qvi:PT", o.platform},
      {"qvi:QEMUcmd", qemu},
      {"qvi:creation-date", date},
      {"qvi:modification-date", date},
      {"qvi:creation-host", host},
      {"qvi:creation-name", name},
      {"qvi:creation-user", user},
      {"qvi:modification-host", host},
      {"qvi:modification-name", name},
      {"qvi:modification-user", user},
      {"qvi:info-url", o.info_url},
      {"qvi:loadaddr", ""},
      {"qvi:rambase", rambase},
      {"qvi:uefi", "y"},
  };
}

} // namespace qvimage
