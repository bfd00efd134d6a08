# Homebrew formula for tarvinel. termpaint is not in Homebrew's core, so its pinned release is
# built as a resource, from the same bytes the build checks by SHA-256.
class Tarvinel < Formula
  desc "Local large-language-model server for Apple silicon Macs"
  homepage "https://tarvinel.app"
  # Built from the repository; a tagged release adds its source archive's url and sha256 here.
  head "https://github.com/tarvinel/tarvinel.git", branch: "main"

  # The vendor's release key (standard base64 of the Ed25519 public key); a build without one
  # refuses every release manifest.
  RELEASE_PUBLIC_KEY = "".freeze

  depends_on "cmake" => :build
  depends_on "ninja" => :build
  depends_on "pkg-config" => :build
  depends_on "boost" => :build
  depends_on "cli11" => :build
  depends_on "fast_float" => :build
  depends_on "nlohmann-json" => :build
  depends_on "tl-expected" => :build
  depends_on arch: :arm64
  depends_on "curl"
  depends_on "fmt"
  depends_on "libarchive"
  depends_on "libmicrohttpd"
  depends_on macos: :ventura
  depends_on "openssl@3"
  depends_on "re2"
  depends_on "utf8proc"

  resource "termpaint" do
    url "https://github.com/termpaint/termpaint/archive/refs/tags/0.3.0.tar.gz"
    sha256 "30f4355629bd3999a2b3bd4c6d241e3165f625509832aa40e399d511ddf1ec98"
  end

  def install
    resource("termpaint").fetch
    args = %W[
      -DTARVINEL_TESTS=OFF
      -DTARVINEL_BENCH=OFF
      -DTARVINEL_TOOLS=OFF
      -DTARVINEL_BUNDLED_TERMPAINT=ON
      -DTERMPAINT_SOURCE=#{resource("termpaint").cached_download}
      -DTARVINEL_RELEASE_PUBLIC_KEY=#{RELEASE_PUBLIC_KEY}
    ]
    system "cmake", "-S", ".", "-B", "build", "-G", "Ninja", *args, *std_cmake_args
    system "cmake", "--build", "build"
    system "cmake", "--install", "build"
  end

  # brew services start tarvinel: the gateway in the foreground as brew's own launchd job, every
  # registered model on 127.0.0.1:8011 and loaded on demand. The server lock keeps it and a
  # detached serve from running together; a gateway that exits because another server holds
  # the lock stays down (only a crash brings it back).
  service do
    run [opt_bin/"tarvinel", "serve", "--all"]
    keep_alive crashed: true
    working_dir var
    log_path var/"log/tarvinel.log"
    error_log_path var/"log/tarvinel.log"
  end

  test do
    assert_match(/^tarvinel version \S+$/, shell_output("#{bin}/tarvinel --version"))
    ENV["TARVINEL_HOME"] = testpath/"home"
    doctor = JSON.parse(shell_output("#{bin}/tarvinel doctor --json"))
    assert_equal "darwin", doctor["os"]
    assert_equal "arm64", doctor["arch"]
    assert_path_exists man1/"tarvinel.1"
    assert_path_exists bash_completion/"tarvinel"
    assert_path_exists zsh_completion/"_tarvinel"
    assert_path_exists fish_completion/"tarvinel.fish"
  end
end
