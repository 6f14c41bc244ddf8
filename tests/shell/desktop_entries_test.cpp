/*
 * Checks the text and path helpers behind the desktop integration, mostly with tables of inputs
 * and exact outputs. Entry texts are built and read back in memory, and the list of default
 * applications is rewritten as a string. Only the tests of atomic writing and of dropped folders
 * touch the disk, each in temporary folders of its own. The last tests decide which page addresses
 * count as the application's own and which event names are accepted.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "shell/atomic_write.h"
#include "shell/autostart.h"
#include "shell/bridge_script.h"
#include "shell/desktop_entry_text.h"
#include "shell/mimeapps.h"
#include "shell/path_commands.h"
#include "shell/scheme_handler.h"
#include "support/test_env.h"

namespace vm::shell {
namespace {

// Two layers of escaping apply: the quoting of an Exec argument, then the escaping of backslashes
// in an entry's value. A quote thus becomes \" and then \\", and a single backslash ends up as
// four. A percent sign is doubled because a single one starts a field code such as %u.
TEST(DesktopEntries, ExecArgumentsAreQuotedAndEscaped) {
  struct Q { const char* arg; const char* out; };
  const Q cases[] = {
      {"/usr/bin/velmarin", R"("/usr/bin/velmarin")"},
      {"/opt/My App/velmarin", R"("/opt/My App/velmarin")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a$b`c", R"("/a\\$b\\`c")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%", R"("/100%%")"},
  };
  for (const Q& c : cases) EXPECT_EQ(exec_argument(c.arg).value(), c.out) << c.arg;
  // A line break would end the Exec line and turn the rest into a key of its own, so the argument
  // is refused, not escaped.
  EXPECT_FALSE(exec_argument("/a\nExec=evil").ok());
}

TEST(DesktopEntries, EntriesNameTheExecutableAndScheme) {
  std::string handler = scheme_handler_entry("Velmarin", "/opt/v/velmarin", {"velmarin"}).value();
  // The line breaks at both ends of the searched text pin the whole line. That is what tells this
  // Exec line, which takes a URL through %u, from the autostart one below, which ends right after
  // the quoted path.
  EXPECT_NE(handler.find("\nExec=\"/opt/v/velmarin\" %u\n"), std::string::npos);
  EXPECT_NE(handler.find("\nMimeType=x-scheme-handler/velmarin;\n"), std::string::npos);
  std::string autostart = autostart_entry("Velmarin", "/opt/v/velmarin", {}).value();
  EXPECT_NE(autostart.find("\nExec=\"/opt/v/velmarin\"\n"), std::string::npos);
  EXPECT_TRUE(autostart_entry_enabled(autostart));
  // A scheme name goes into the MimeType line, so a line break in it fails the whole entry.
  EXPECT_FALSE(scheme_handler_entry("Velmarin", "/x", {"a\nb"}).ok());
}

TEST(DesktopEntries, AutostartEnabledFlags) {
  struct E { const char* text; bool enabled; };
  // An entry counts as enabled unless a key turns it off, either Hidden=true or
  // X-GNOME-Autostart-enabled=false. Blanks around the key and the value do not matter, as the
  // last case shows.
  const E cases[] = {{"[Desktop Entry]\nExec=x\n", true},
                     {"[Desktop Entry]\nHidden=true\n", false},
                     {"[Desktop Entry]\nHidden=false\n", true},
                     {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\n", false},
                     {"[Desktop Entry]\n Hidden = true \n", false}};
  for (const E& c : cases) EXPECT_EQ(autostart_entry_enabled(c.text), c.enabled) << c.text;
}

TEST(DesktopEntries, MimeappsKeepsOtherLines) {
  // The handler becomes the only default for the type, while in the added associations it moves to
  // the front and earlier handlers stay behind it: "old.desktop;v.desktop;" turns into
  // "v.desktop;old.desktop;", with no duplicate. A section that exists is edited in place; one
  // that is lacking is appended after a blank line. Running the update on its own output changes
  // nothing.
  const char* kMime = "x-scheme-handler/velmarin";
  const char* kId = "v.desktop";
  struct M { const char* name; const char* before; const char* after; };
  const M cases[] = {
      {"empty", "", "[Default Applications]\nx-scheme-handler/velmarin=v.desktop\n\n[Added Associations]\n"
                    "x-scheme-handler/velmarin=v.desktop;\n"},
      {"other defaults kept",
       "[Default Applications]\ntext/html=firefox.desktop\n",
       "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/velmarin=v.desktop\n\n"
       "[Added Associations]\nx-scheme-handler/velmarin=v.desktop;\n"},
      {"old handler replaced",
       "[Default Applications]\nx-scheme-handler/velmarin=old.desktop\nimage/png=eog.desktop\n"
       "[Added Associations]\nx-scheme-handler/velmarin=old.desktop;v.desktop;\n",
       "[Default Applications]\nx-scheme-handler/velmarin=v.desktop\nimage/png=eog.desktop\n"
       "[Added Associations]\nx-scheme-handler/velmarin=v.desktop;old.desktop;\n"},
      {"repeated registration is stable",
       "[Default Applications]\nx-scheme-handler/velmarin=v.desktop\n\n[Added Associations]\n"
       "x-scheme-handler/velmarin=v.desktop;\n",
       "[Default Applications]\nx-scheme-handler/velmarin=v.desktop\n\n[Added Associations]\n"
       "x-scheme-handler/velmarin=v.desktop;\n"},
      {"other sections untouched",
       "[Removed Associations]\nx-scheme-handler/velmarin=v.desktop;\n",
       "[Removed Associations]\nx-scheme-handler/velmarin=v.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/velmarin=v.desktop\n\n[Added Associations]\nx-scheme-handler/velmarin=v.desktop;\n"},
  };
  for (const M& c : cases) EXPECT_EQ(update_mimeapps(c.before, kMime, kId), c.after) << c.name;
}

// A dotfile manager links the user's files into place: writing goes through the link
// to its target, and the link stays.
TEST(DesktopEntries, WritingThroughALinkKeepsTheLink) {
  struct Case {
    const char* name;
    std::string link_target;  // relative to the link's folder, or absolute
    std::string written;      // the file that ends up with the text, relative to the root
  };
  const Case cases[] = {
      {"absolute target", "@/dotfiles/mimeapps.list", "dotfiles/mimeapps.list"},
      {"relative target", "../dotfiles/mimeapps.list", "dotfiles/mimeapps.list"},
      {"link to a link", "@/config/second.list", "dotfiles/mimeapps.list"},
      {"dangling link: its target is made", "@/dotfiles/new.list", "dotfiles/new.list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string root = vm::test::make_temp_dir("links");
    std::filesystem::create_directories(root + "/config");
    // This file is there before the write, so three of the cases replace an existing target; only
    // the dangling one has to create its file.
    vm::test::write_file(root + "/dotfiles/mimeapps.list", "[Default Applications]\n");
    // The middle link of the "link to a link" case: writing must follow both steps and reach the
    // file in dotfiles.
    std::filesystem::create_symlink(root + "/dotfiles/mimeapps.list", root + "/config/second.list");
    // The temporary root is known only at run time, so "@" stands for it in the table. A relative
    // target is passed on unchanged, since the system resolves it from the folder of the link,
    // here config.
    auto resolve = [&](const std::string& t) { return t[0] == '@' ? root + t.substr(1) : t; };
    const std::string link = root + "/config/mimeapps.list";
    std::filesystem::create_symlink(resolve(c.link_target), link);
    ASSERT_TRUE(write_file_atomic(link, "new text\n").ok());
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(vm::test::read_file(root + "/" + c.written), "new text\n");
    // No name with .tmp in it may be left beside the target once the write has succeeded.
    for (const auto& e : std::filesystem::directory_iterator(root + "/dotfiles"))
      EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
  }
  // A plain file is replaced as before.
  const std::string plain = vm::test::make_temp_dir("plain") + "/mimeapps.list";
  ASSERT_TRUE(write_file_atomic(plain, "a\n").ok());
  EXPECT_EQ(vm::test::read_file(plain), "a\n");
}

TEST(PathCommands, LexicalOperations) {
  struct P { const char* in; const char* normalized; const char* dir; const char* base; const char* ext; };
  // ".." is resolved on the text alone, without looking at the disk: it is dropped at the root
  // ("/../x" gives "/x") but kept at the start of a relative path. An empty path means ".". The
  // extension comes without its dot and is only the last one, "gz" for film.tar.gz; a leading dot
  // as in .bashrc starts no extension.
  const P cases[] = {
      {"/a/b/../c/./d.mkv", "/a/c/d.mkv", "/a/c", "d.mkv", "mkv"},
      {"a//b/", "a/b", "a", "b", ""},
      {"/", "/", "/", "", ""},
      {"", ".", ".", ".", ""},
      {"/../x", "/x", "/", "x", ""},
      {"../x/.bashrc", "../x/.bashrc", "../x", ".bashrc", ""},
      {"/v/film.tar.gz", "/v/film.tar.gz", "/v", "film.tar.gz", "gz"},
  };
  for (const P& c : cases) {
    EXPECT_EQ(normalize_path(c.in), c.normalized) << c.in;
    EXPECT_EQ(dirname_of(c.in), c.dir) << c.in;
    EXPECT_EQ(basename_of(c.in), c.base) << c.in;
    EXPECT_EQ(extname_of(c.in), c.ext) << c.in;
  }
  EXPECT_EQ(basename_of("/v/film.mkv", ".mkv"), "film");
  EXPECT_EQ(join_paths({"/a", "b", "../c"}), "/a/c");
  // An absolute part discards what stands before it.
  EXPECT_EQ(join_paths({"/a", "/b"}), "/b");
  EXPECT_EQ(resolve_paths("/home/u", {"x", "y"}), "/home/u/x/y");
  // The folder depends on the user's environment, so only its being absolute is checked.
  EXPECT_EQ(well_known_directory("appData", "com.velmarin.desktop").value().substr(0, 1), "/");
  EXPECT_FALSE(well_known_directory("nonsense", "x").has_value());
}

TEST(PathCommands, DropUrisBecomeLocalPaths) {
  // Percent escapes are decoded to bytes, so %C3%BC becomes the two UTF-8 bytes of ü. Other
  // schemes, text that is no URI and file URIs naming a remote host are left out, and the order of
  // the rest is kept.
  EXPECT_EQ(file_paths_from_uris({"file:///home/u/My%20Videos", "http://example.com/x", "file:///a/%C3%BC",
                                   "not a uri", "file://remote-host/x"}),
            (std::vector<std::string>{"/home/u/My Videos", "/a/ü"}));
}

TEST(PathCommands, DropsHandOverFoldersOnly) {
  const std::string dir = test::make_temp_dir("drop");
  std::filesystem::create_directory(dir + "/Films");
  test::write_file(dir + "/clip.mkv", "");
  // A link to a folder counts as a folder and is handed over under its own path, not that of its
  // target.
  std::filesystem::create_directory_symlink(dir + "/Films", dir + "/link");
  EXPECT_EQ(dropped_folders({dir + "/clip.mkv", dir + "/Films", dir + "/missing", dir + "/link"}),
            (std::vector<std::string>{dir + "/Films", dir + "/link"}));
  EXPECT_EQ(dropped_folders({dir + "/clip.mkv"}), std::vector<std::string>{});
}

TEST(BridgeText, OnlyThePageSchemeOriginIsTheApplicationsOwn) {
  struct O { const char* uri; bool own; };
  // Scheme and host must match exactly; a port, a user name or a longer host name makes it another
  // origin. Path, query and fragment play no part.
  const O cases[] = {
      {"velmarin-ui://localhost/index.html", true},    {"velmarin-ui://localhost/", true},
      {"velmarin-ui://localhost", true},               {"velmarin-ui://localhost/a?b#c", true},
      {"velmarin-ui://evil/index.html", false},        {"velmarin-ui://localhost:80/", false},
      {"velmarin-ui://user@localhost/", false},        {"http://velmarin-ui.localhost/", false},
      {"http://127.0.0.1:6600/", false},         {"https://example.com/", false},
      {"about:blank", false},                    {"data:text/html,x", false},
      {"VMAPP://localhost/", false},             {"", false},
      {"velmarin-ui://localhost.evil/", false},
  };
  for (const O& c : cases) EXPECT_EQ(is_app_page_uri(c.uri), c.own) << c.uri;
}

TEST(BridgeText, EventNames) {
  struct N { const char* name; bool ok; };
  // Letters with ":", "/", "-" and "_" pass. Quotes, brackets, blanks and non-ASCII letters are
  // refused, which keeps a name from closing a quoted JavaScript string, and so is the empty name.
  const N cases[] = {{"library:refresh", true}, {"deep-link://new-url", true}, {"a_b-c/d:e", true},
                     {"", false},               {"a b", false},              {"x');alert(1);//", false},
                     {"ü", false}};
  for (const N& c : cases) EXPECT_EQ(valid_event_name(c.name), c.ok) << c.name;
}

}  // namespace
}  // namespace vm::shell
