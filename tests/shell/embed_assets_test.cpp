// The embed step: it accepts exactly index.html, one stylesheet and one script under assets/
// that the HTML references, and writes each brotli-compressed with the script's CSP hash.
#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/wait.h>

#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

// The embed tool's exit code and its stdout and stderr together, as captured by run().
struct ToolRun {
  int code;
  std::string output;
};

class EmbedAssets : public ::testing::Test {
 public:
  void SetUp() override {
    // The process id and test name keep concurrent runs and separate tests out of each other's
    // directories; remove_all then clears anything left from an earlier run.
    dir_ = fs::temp_directory_path() /
           ("embed-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "dist/assets");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / "dist" / rel).parent_path());
    std::ofstream(dir_ / "dist" / rel, std::ios::binary) << text;
  }
  // The HTML references both assets by the exact paths they are written under, which the tool's
  // reference check needs; js_ is also the text the CSP hash is later computed from.
  void write_valid() {
    write("index.html",
          "<!doctype html><script type=\"module\" src=\"/assets/index-A1.js\"></script>"
          "<link rel=\"stylesheet\" href=\"/assets/index-B2.css\"><div id=root></div>");
    write("assets/index-A1.js", js_);
    write("assets/index-B2.css", "body{margin:0}");
  }
  // EMBED_ASSETS_TOOL must be defined at build time; "2>&1" folds stderr into the pipe so error
  // messages can be matched in output.
  ToolRun run() {
    const std::string cmd = std::string(EMBED_ASSETS_TOOL) + " " + (dir_ / "dist").string() + " " +
                            (dir_ / "out.cpp").string() + " 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, pipe)) out += buf;
    int status = ::pclose(pipe);
    // pclose returns a wait status, so WEXITSTATUS extracts the tool's own exit code.
    return {WEXITSTATUS(status), out};
  }
  std::string generated() {
    std::ifstream in(dir_ / "out.cpp");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  const std::string js_ = "document.getElementById('root').textContent = 'hello';\n";
};

// Decodes into a fixed 1 MiB buffer; size goes in as the capacity and comes back as the decoded
// length. On failure a marker string is returned, so the comparison fails instead of the test
// crashing.
std::string decompress(const std::string& packed) {
  std::string out(1 << 20, '\0');
  size_t size = out.size();
  if (BrotliDecoderDecompress(packed.size(), reinterpret_cast<const uint8_t*>(packed.data()), &size,
                              reinterpret_cast<uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS)
    return "<invalid brotli>";
  out.resize(size);
  return out;
}

TEST_F(EmbedAssets, WritesTheThreeAssetsCompressedWithTheScriptHash) {
  write_valid();
  auto result = run();
  ASSERT_EQ(result.code, 0) << result.output;
  const std::string text = generated();

  // Every array, decompressed, is the file it names.
  std::map<std::string, std::string> arrays;
  // Group 1 is the array's name and group 2 its brace-enclosed body of comma-separated hex bytes.
  std::regex array_re(R"(constexpr std::uint8_t (kAsset\d+)\[\] = \{([^}]*)\};)");
  for (std::sregex_iterator it(text.begin(), text.end(), array_re), end; it != end; ++it) {
    std::string bytes;
    std::string body = (*it)[2];
    std::regex hex(R"(0x([0-9a-f]{2}))");
    for (std::sregex_iterator h(body.begin(), body.end(), hex); h != std::sregex_iterator(); ++h)
      bytes += static_cast<char>(std::stoi((*h)[1], nullptr, 16));
    arrays[(*it)[1]] = bytes;
  }
  std::map<std::string, std::string> table;
  // Each table entry pairs a served path with an array name; the array is looked up by that name
  // and decompressed.
  std::regex entry_re(R"re(\{"([^"]+)", std::span<const std::uint8_t>\((kAsset\d+)\)\})re");
  for (std::sregex_iterator it(text.begin(), text.end(), entry_re), end; it != end; ++it)
    table[(*it)[1]] = decompress(arrays[(*it)[2]]);
  // Exactly three entries: no asset is missing, and there is no extra one.
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table["/assets/index-A1.js"], js_);
  EXPECT_EQ(table["/assets/index-B2.css"], "body{margin:0}");
  // index.html is only checked for still referencing the script.
  EXPECT_NE(table["/index.html"].find("/assets/index-A1.js"), std::string::npos);

  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(js_.data()), js_.size(), digest);
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, digest, sizeof digest);
  const std::string hash = "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
  // A 32-byte digest encodes to 44 base64 characters; with "'sha256-" (8) and the closing quote
  // (1) that makes 53.
  EXPECT_EQ(hash.size(), 53u);
  EXPECT_NE(text.find("script_hashes.push_back(\"" + hash + "\")"), std::string::npos) << hash;
}

// Each case rebuilds a valid tree, applies one change, and expects a nonzero exit together with
// its message.
TEST_F(EmbedAssets, RefusesAnyOtherShapeOfTheFrontEndBuild) {
  struct Case {
    const char* name;
    std::function<void(EmbedAssets&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"extra file", [](EmbedAssets& t) { t.write("favicon.ico", "x"); },
       "unexpected file in the front-end build: favicon.ico"},
      {"second script", [](EmbedAssets& t) { t.write("assets/other.js", "x"); },
       "unexpected file in the front-end build: assets/other.js"},
      {"nested asset", [](EmbedAssets& t) { t.write("assets/deep/x.css", "x"); },
       "unexpected file in the front-end build: assets/deep/x.css"},
      {"no stylesheet", [](EmbedAssets& t) { fs::remove(t.dir_ / "dist/assets/index-B2.css"); },
       "no stylesheet under assets/"},
      {"no index", [](EmbedAssets& t) { fs::remove(t.dir_ / "dist/index.html"); }, "no index.html"},
      {"script not referenced",
       [](EmbedAssets& t) {
         // Overwriting index.html leaves only the stylesheet link, so the script file exists but
         // is unreferenced.
         t.write("index.html", "<link rel=\"stylesheet\" href=\"/assets/index-B2.css\">");
       },
       "index.html does not reference /assets/index-A1.js"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's change before the valid files are rewritten.
    fs::remove_all(dir_ / "dist");
    write_valid();
    c.change(*this);
    auto result = run();
    EXPECT_NE(result.code, 0) << c.name;
    EXPECT_NE(result.output.find(c.message), std::string::npos) << c.name << ": " << result.output;
  }
}

}  // namespace
