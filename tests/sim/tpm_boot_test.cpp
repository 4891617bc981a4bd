// qvsim --tpm: whole boots of the example images with the simulated
// firmware's TPM. The PCRs the loader leaves are the ones qvimage pcrs
// predicts from the same file; without --tpm nothing is measured.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "tests/sim/boot_runner.h"

namespace {

struct Case {
  const char *what;
  std::vector<std::string> qvexample_args;
  unsigned image_modules;
};

TEST(TpmBoot, PcrsAreWhatQvimagePredicts) {
  const Case cases[] = {
      {"s32g", {"--loader-cmdline", "bootstrap -modaddr 0x01100000 -mem=2G@0x80000000"}, 18},
      {"qemu-virt", {"--platform", "qemu-virt", "--loader-cmdline", "bootstrap -modaddr 0x01100000 -mem=1G@0x40000000"},
       18},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string img = boot::image(c.qvexample_args);
    boot::Result r = boot::qvsim({img, "--tpm"});
    ASSERT_EQ(r.status, 0) << r.errors << r.console;
    ASSERT_TRUE(r.report.contains("tpm"));
    const nlohmann::json &tpm = r.report["tpm"];
    nlohmann::json p = boot::qvimage_json({"pcrs", "--json", "--bank", "sha1,sha256,sha384", img});
    ASSERT_FALSE(p.is_null());
    for (const char *bank : {"sha1", "sha256", "sha384"})
      for (const char *pcr : {"9", "12"}) EXPECT_EQ(tpm["pcrs"][bank][pcr], p["pcrs"][bank][pcr]) << bank << pcr;
    ASSERT_EQ(tpm["events"].size(), 2 * c.image_modules + 1);
    ASSERT_EQ(p["events"].size(), tpm["events"].size());
    for (size_t i = 0; i < p["events"].size(); ++i) {
      EXPECT_EQ(tpm["events"][i]["pcr"], p["events"][i]["pcr"]) << i;
      EXPECT_EQ(tpm["events"][i]["event_data"], p["events"][i]["event_data"]) << i;
      EXPECT_EQ(tpm["events"][i]["status"], "0x0") << i;
    }
    EXPECT_EQ(r.console.find("TPM"), std::string::npos) << r.console;

    // without the TPM: nothing measured, and the block has one entry less
    // (no event log)
    boot::Result plain = boot::qvsim({img});
    ASSERT_EQ(plain.status, 0) << plain.errors;
    EXPECT_FALSE(plain.report.contains("tpm"));
    const unsigned with = r.report["mbi"]["mods_count"], without = plain.report["mbi"]["mods_count"];
    EXPECT_EQ(with, without + 1);
    EXPECT_GE(without, c.image_modules);
  }
}

// On an image with the board's loader stub both engines' firmware offers
// the TPM: the board's own binary measures what the twin measures, and
// what qvimage predicts.
TEST(TpmBoot, BothEnginesMeasureTheBoardsBinary) {
  struct stat st;
  if (stat(QV_STUB_S32G, &st) != 0) GTEST_SKIP() << "no target loader stub at " << QV_STUB_S32G << " (make targets)";
  const std::string img =
      boot::image_on_stub(QV_STUB_S32G, {"--loader-cmdline", "bootstrap -modaddr 0x01100000 -mem=2G@0x80000000"});
  nlohmann::json p = boot::qvimage_json({"pcrs", "--json", "--bank", "sha1,sha256,sha384", img});
  ASSERT_FALSE(p.is_null());
  for (const std::vector<std::string> &engine : {std::vector<std::string>{}, {"--engine", "exec"}, {"--engine", "host"}}) {
    std::vector<std::string> args = {img, "--tpm"};
    args.insert(args.end(), engine.begin(), engine.end());
    SCOPED_TRACE(engine.empty() ? "default engine" : engine[1]);
    boot::Result r = boot::qvsim(args);
    ASSERT_EQ(r.status, 0) << r.errors << r.console;
    const nlohmann::json &tpm = r.report["tpm"];
    for (const char *bank : {"sha1", "sha256", "sha384"})
      for (const char *pcr : {"9", "12"}) EXPECT_EQ(tpm["pcrs"][bank][pcr], p["pcrs"][bank][pcr]) << bank << pcr;
    ASSERT_EQ(tpm["events"].size(), p["events"].size());
    for (size_t i = 0; i < p["events"].size(); ++i) EXPECT_EQ(tpm["events"][i]["status"], "0x0") << i;
    EXPECT_GT(tpm["log_size"].get<uint64_t>(), 0u);
  }
}

} // namespace
