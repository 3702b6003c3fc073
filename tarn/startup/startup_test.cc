// The option scan of mount.tarn, the application of its sizes to
// fs_settings, and the SHA-1 helper of the password login.
#include "tarn/startup/startup.h"

#include <fuse_opt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// A writable copy of an argument vector, as the kernel hands one to main.
struct argvec {
  // Owns the bytes. ptrs points into these buffers, so a copied argvec would still point at the
  // original's bytes; the scans below pass one by reference or share it through a pointer.
  std::vector<std::vector<char>> store;
  // The argv proper: one pointer for each string, then a null one.
  std::vector<char*> ptrs;
  // The strings are all stored before a single pointer is taken, and nothing is added to store
  // afterwards, so the pointers stay good for the life of the object. Each string gets its own
  // closing NUL, since a std::string's range leaves that out.
  explicit argvec(const std::vector<std::string>& args) {
    for (const auto& a : args) store.emplace_back(a.begin(), a.end()), store.back().push_back('\0');
    for (auto& s : store) ptrs.push_back(s.data());
    // C promises main that argv[argc] is null, and a parser may walk to that null instead of
    // counting.
    ptrs.push_back(nullptr);
  }
  // Counts store, not ptrs, which is one longer because of the closing null pointer.
  int argc() const { return static_cast<int>(store.size()); }
};

// The outcome of one scan, together with what keeps its strings alive. It can be copied and
// returned freely: the two shared pointers hold the memory that the char pointers in opts refer
// to, and the last copy releases it. A pointer taken out of opts must not outlive the last scanned
// that shares it.
struct scanned {
  std::shared_ptr<argvec> av;  // what the record's strings point into
  std::shared_ptr<void> copies;  // frees the record's copies with the last of it
  // Starts as a failure, so a record that no scan has filled does not pass for a good one.
  int rc = -1;
  std::vector<std::string> out;  // what the FUSE library gets
  startup_options opts{};
};

// Runs parse_options on arguments the caller owns. The record may point into av, so av has to
// outlive the result; the overload below takes care of that. Tests that want to look at the
// arguments after the scan call this one directly.
scanned scan(argvec& av) {
  scanned r;
  // Starts as an empty list that parse_options fills. Its strings are copied into r.out and freed
  // before the return, so a test can compare plain std::strings.
  fuse_args out = FUSE_ARGS_INIT(0, nullptr);
  r.rc = parse_options(av.argc(), av.ptrs.data(), &r.opts, &out);
  // This copies the small fuse_args struct, not the strings behind it. The deleter below then
  // holds the same argv pointer as opts.strings, so nobody else may free that list.
  fuse_args copies = r.opts.strings;
  // A shared_ptr built from null and a deleter still runs the deleter when its last owner goes,
  // unlike a unique_ptr, so it serves here as a shared clean-up hook. The lambda is mutable
  // because fuse_opt_free_args needs a non-const pointer to its captured copy.
  r.copies = std::shared_ptr<void>(nullptr, [copies](void*) mutable { fuse_opt_free_args(&copies); });
  for (int i = 0; i < out.argc; i++) r.out.emplace_back(out.argv[i]);
  fuse_opt_free_args(&out);
  return r;
}

// Builds the argument vector itself and stores it in the result, so the record's pointers into the
// arguments stay good after this function returns. The call inside picks the argvec overload,
// which leaves av empty; it has to be filled in afterwards.
scanned scan(const std::vector<std::string>& args) {
  auto av = std::make_shared<argvec>(args);
  scanned r = scan(*av);
  r.av = av;
  return r;
}

// A secret file holding "tok-123" with the given mode and owner.
void make_secret_file(const std::string& path, mode_t mode, int owner = -1) {
  // Removing the old entry first gives a fresh file. Opening over a leftover would write through a
  // symbolic link to its target, or fail on a file whose mode or owner forbids writing.
  unlink(path.c_str());
  FILE* f = fopen(path.c_str(), "w");
  // ASSERT_ macros return from the function they stand in, here just this helper. A test that
  // calls it runs on after a failure, though it is already marked as failed.
  ASSERT_NE(f, nullptr);
  fputs("tok-123\n", f);
  fclose(f);
  // The mode is set after creation because the one fopen gives depends on the umask of whoever
  // runs the tests; chmod sets exactly the bits asked for.
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
  if (owner >= 0) {
    // A group of -1 tells chown to leave the group as it is.
    ASSERT_EQ(chown(path.c_str(), static_cast<uid_t>(owner), static_cast<gid_t>(-1)), 0);
  }
}

// Gives an unset string a printable form, so two unset fields compare equal and a failure shows
// "(none)" against the text that was found.
const char* str_or_none(const char* s) { return s ? s : "(none)"; }

// 64 bits wide on purpose: 16384 * MiB is 17179869184, which does not fit in a 32-bit int.
constexpr int64_t MiB = 1048576;

// One command line and the record it must give. The rows are filled by position, so a new field
// belongs at the end with a default, as source and mountpoint have, or every row has to change.
struct scan_case {
  const char* name;
  // The whole vector, program name included, unlike the rows of the error tests further down,
  // which get theirs added.
  std::vector<std::string> args;
  std::vector<std::string> out;
  // For the strings, null means that the scan must leave the field unset.
  const char* username;
  const char* password;
  const char* auth;
  int32_t use_ssl;
  // In bytes, however the option was written; 0 stands for a size that was not given.
  int64_t cache_size;
  int64_t page_size;
  const char* source = nullptr;
  // When this is null, neither it nor source is compared. A row that gives a mount point but no
  // source therefore also checks that source stays unset.
  const char* mountpoint = nullptr;
};

// What the FUSE library gets is compared word for word, order included: "-oro,debug" comes out
// split in two and ahead of "-f", and a helper-form list keeps "rw" but loses "_netdev" and
// "nofail". Options for the same size share one field and the last one wins:
// "cache=1g,cache_size=64MiB" ends as 64 * 1048576 bytes. A bare "--cache 16384" and "--cache_size
// 17179869184" give the same number.
const scan_case scan_cases[] = {
    {"token and mount point", {"mount.tarn", "-a", "TOK", "/mnt"}, {"mount.tarn", "/mnt"},
     nullptr, nullptr, "TOK", 0, 0, 0, nullptr, "/mnt"},
    {"long names", {"mount.tarn", "--username", "Bob", "--password", "pw", "--ssl", "/mnt"},
     {"mount.tarn", "/mnt"}, "Bob", "pw", nullptr, 1, 0, 0},
    {"long names with =", {"mount.tarn", "--username=Bob", "--auth=tok", "--cache=2", "/mnt"},
     {"mount.tarn", "/mnt"}, "Bob", nullptr, "tok", 0, 2 * MiB, 0},
    {"fuse options keep their order",
     {"mount.tarn", "-o", "allow_other", "-u", "u", "-f", "/mnt", "-d"},
     {"mount.tarn", "-o", "allow_other", "-f", "/mnt", "-d"}, "u", nullptr, nullptr, 0, 0, 0},
    {"last occurrence wins", {"mount.tarn", "-a", "one", "-a", "two", "-c", "1", "-c", "2", "/m"},
     {"mount.tarn", "/m"}, nullptr, nullptr, "two", 0, 2 * MiB, 0},
    {"-s takes no value", {"mount.tarn", "-s", "/m"}, {"mount.tarn", "/m"}, nullptr, nullptr, nullptr, 1,
     0, 0},
    {"-g and its value are consumed", {"mount.tarn", "-g", "4096", "/m"}, {"mount.tarn", "/m"},
     nullptr, nullptr, nullptr, 0, 0, 4096},
    {"--page and --page_size", {"mount.tarn", "--page", "2048", "--page_size", "8192", "/m"},
     {"mount.tarn", "/m"}, nullptr, nullptr, nullptr, 0, 0, 8192},
    {"-c is MiB", {"mount.tarn", "--cache", "16384", "/m"}, {"mount.tarn", "/m"}, nullptr,
     nullptr, nullptr, 0, 16384 * MiB, 0},
    {"--cache_size is bytes", {"mount.tarn", "--cache_size", "17179869184", "/m"},
     {"mount.tarn", "/m"}, nullptr, nullptr, nullptr, 0, 17179869184LL, 0},
    {"the FUSE library's dash options are kept", {"mount.tarn", "-f", "-d", "-oro,debug", "/m"},
     {"mount.tarn", "-o", "ro,debug", "-f", "-d", "/m"}, nullptr, nullptr, nullptr, 0, 0, 0},
    // Sizes: -c takes MiB bare and a size with a suffix as given; the
    // dashed names and the old spellings both work.
    {"-c with suffixes", {"mount.tarn", "-c", "512M", "/m"}, {"mount.tarn", "/m"}, nullptr, nullptr, nullptr, 0,
     512 * MiB, 0},
    {"-c in GiB", {"mount.tarn", "--cache=2G", "/m"}, {"mount.tarn", "/m"}, nullptr, nullptr, nullptr, 0,
     2048 * MiB, 0},
    {"-c 12MB", {"mount.tarn", "-c", "12MB", "/m"}, {"mount.tarn", "/m"}, nullptr, nullptr, nullptr, 0,
     12 * MiB, 0},
    {"--cache-size and --page-size", {"mount.tarn", "--cache-size", "1G", "--page-size=64K", "/m"},
     {"mount.tarn", "/m"}, nullptr, nullptr, nullptr, 0, 1024 * MiB, 65536},
    {"--cache_size with a suffix", {"mount.tarn", "--cache_size", "300k", "-g", "1M", "/m"}, {"mount.tarn", "/m"},
     nullptr, nullptr, nullptr, 0, 300 * 1024, 1048576},
    {"-o sizes with suffixes", {"mount.tarn", "/m", "-o", "cache=1g,cache_size=64MiB,page_size=128K"},
     {"mount.tarn", "/m"}, nullptr, nullptr, nullptr, 0, 64 * MiB, 131072, nullptr, "/m"},
    // The mount-helper form: SOURCE MOUNTPOINT -o options.
    {"helper form", {"mount.tarn", "alice", "/mnt/a", "-o", "rw,auth_file=/etc/t,_netdev,nofail,cache=8"},
     {"mount.tarn", "-o", "rw", "/mnt/a"}, "alice", nullptr, nullptr, 0, 8 * MiB, 0, "alice", "/mnt/a"},
    {"helper form: mount(8)'s flags and type", {"mount.tarn", "bob", "/m", "-n", "-v", "-t", "fuse.tarn", "-o",
                                                 "defaults,noauto,x-systemd.automount,comment=x,ssl,ro"},
     {"mount.tarn", "-o", "ro", "/m"}, "bob", nullptr, nullptr, 1, 0, 0, "bob", "/m"},
    {"every option as -o", {"mount.tarn", "/m", "-o", "username=u,server=h:8080,page_size=1024,cache_size=4096",
                            "-o", "log=/l,log_level=error,password_file=/p,allow_other,uid=5"},
     {"mount.tarn", "-o", "allow_other", "/m"}, "u", nullptr, nullptr, 0, 4096, 1024, nullptr, "/m"},
    {"-u wins over SOURCE", {"mount.tarn", "src", "/m", "-u", "named"}, {"mount.tarn", "/m"}, "named",
     nullptr, nullptr, 0, 0, 0, "src", "/m"},
};

// An empty fixture that ties the test body to the table: every row becomes a test of its own, with
// its own name and result.
class option_scan : public testing::TestWithParam<scan_case> {};

TEST_P(option_scan, fills_the_record_and_the_arguments) {
  const scan_case& c = GetParam();
  scanned r = scan(c.args);
  // Stops here on a failed scan, since the comparisons below would add noise to the one message
  // that explains it.
  ASSERT_EQ(r.rc, 0) << r.opts.error;
  EXPECT_EQ(r.out, c.out);
  EXPECT_STREQ(str_or_none(r.opts.username), str_or_none(c.username));
  EXPECT_STREQ(str_or_none(r.opts.password), str_or_none(c.password));
  EXPECT_STREQ(str_or_none(r.opts.auth), str_or_none(c.auth));
  EXPECT_EQ(r.opts.use_ssl, c.use_ssl);
  EXPECT_EQ(r.opts.cache_size, c.cache_size);
  EXPECT_EQ(r.opts.page_size, c.page_size);
  // Rows about other options leave the mount point out, and their two positional fields go
  // unchecked.
  if (c.mountpoint) {
    EXPECT_STREQ(str_or_none(r.opts.source), str_or_none(c.source));
    EXPECT_STREQ(str_or_none(r.opts.mountpoint), c.mountpoint);
  }
}

// The last argument makes the test names. GoogleTest takes letters, digits and underscores there,
// so everything else becomes an underscore: "-c is MiB" turns into "_c_is_MiB". Names must also be
// unique, so two rows may not differ in punctuation alone.
INSTANTIATE_TEST_SUITE_P(cases, option_scan, testing::ValuesIn(scan_cases),
                         [](const testing::TestParamInfo<scan_case>& i) {
                           std::string n;
                           // The cast keeps isalnum within its domain: a plain char may be
                           // negative, and that is undefined for it.
                           for (const char* p = i.param.name; *p; p++)
                             n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return n;
                         });

TEST(option_scan_values, the_other_fields) {
  scanned r = scan({"mount.tarn", "/m", "--server", "[::1]:8443", "--log", "x.log", "--log-level", "warning",
                    "--auth-file", "-", "--password-file=/p"});
  ASSERT_EQ(r.rc, 0) << r.opts.error;
  // The record keeps the server text as typed, brackets included; splitting it into host and port
  // is the work of parse_server, tested below.
  EXPECT_STREQ(r.opts.server, "[::1]:8443");
  EXPECT_STREQ(r.opts.log_path, "x.log");
  // The level's name has already become a number by the end of the scan.
  EXPECT_EQ(r.opts.log_level, 40);
  EXPECT_STREQ(r.opts.auth_file, "-");
  EXPECT_STREQ(r.opts.password_file, "/p");
  // Assigning to r drops the previous scan's arguments and copies, so checks on the old strings
  // have to come before this line. The return code is left unchecked for -h and --version, which
  // come without a mount point; the flag is what counts.
  r = scan({"mount.tarn", "-h"});
  EXPECT_TRUE(r.opts.help);
  r = scan({"mount.tarn", "--version"});
  EXPECT_TRUE(r.opts.version);
  r = scan({"mount.tarn", "/m", "-o", "allow_other,fsname=mine,subtype=x"});
  // fsname and subtype are recorded as given or not, so the test looks at flags and not at their
  // values.
  EXPECT_TRUE(r.opts.allow_other && r.opts.fsname_given && r.opts.subtype_given);
}

// The CA file in both forms, with the form each came in for the messages
// about the file.
TEST(option_scan_values, ca_file_in_both_forms) {
  scanned r = scan({"mount.tarn", "/m", "-s", "--ca-file", "/etc/tarn/ca.pem"});
  ASSERT_EQ(r.rc, 0) << r.opts.error;
  EXPECT_STREQ(r.opts.ca_file, "/etc/tarn/ca.pem");
  // The form ends in what separates it from the value, here a blank and for -o an equals sign.
  // Form and value put together read as the user typed them: "--ca-file " and "/etc/tarn/ca.pem".
  EXPECT_STREQ(r.opts.ca_file_form, "--ca-file ");
  r = scan({"mount.tarn", "/m", "--ca-file=ca.pem"});
  ASSERT_EQ(r.rc, 0) << r.opts.error;
  EXPECT_STREQ(r.opts.ca_file, "ca.pem");
  r = scan({"mount.tarn", "/m", "-o", "ssl,ca_file=/c.pem"});
  ASSERT_EQ(r.rc, 0) << r.opts.error;
  EXPECT_STREQ(r.opts.ca_file, "/c.pem");
  EXPECT_STREQ(r.opts.ca_file_form, "-o ca_file=");
  EXPECT_EQ(r.opts.use_ssl, 1);
}

// The disk cache's folder and bound, in both forms; sizes as people write
// them.
TEST(option_scan_values, disk_cache_options_and_sizes) {
  scanned r = scan({"mount.tarn", "/m", "--cache-dir", "/var/cache/tarn", "--disk-cache=20G"});
  ASSERT_EQ(r.rc, 0) << r.opts.error;
  EXPECT_STREQ(r.opts.cache_dir, "/var/cache/tarn");
  // The ull matters: 20 << 30 is 21474836480, too large for an int.
  EXPECT_EQ(r.opts.disk_cache, 20ull << 30);
  r = scan({"mount.tarn", "/m", "-o", "cache_dir=/c,disk_cache=512m"});
  ASSERT_EQ(r.rc, 0) << r.opts.error;
  EXPECT_STREQ(r.opts.cache_dir, "/c");
  EXPECT_EQ(r.opts.disk_cache, 512ull << 20);
  // The rows around the 64-bit limit catch overflow both in the multiplication and in reading the
  // digits. 16777216T is 2^24 * 2^40 = 2^64, one more than fits; 18446744073709551615 is 2^64 - 1
  // and passes, and the next number up fails. Suffixes work in either case, with or without "B" or
  // "iB", but fractions, signs and blanks are refused.
  const struct {
    const char* text;
    int rc;
    uint64_t bytes;
  } sizes[] = {
      {"4096", 0, 4096},          {"4096B", 0, 4096},      {"1K", 0, 1024},        {"1k", 0, 1024},
      {"3M", 0, 3ull << 20},      {"10G", 0, 10ull << 30}, {"2T", 0, 2ull << 40},  {"5GiB", 0, 5ull << 30},
      {"7gb", 0, 7ull << 30},     {"", -1, 0},             {"G", -1, 0},           {"1.5G", -1, 0},
      {"-1G", -1, 0},             {"1 G", -1, 0},          {"1P", -1, 0},          {"1GG", -1, 0},
      {"16777216T", -1, 0},       {"18446744073709551615", 0, UINT64_MAX},   {"18446744073709551616", -1, 0},
  };
  for (const auto& c : sizes) {
    uint64_t v = 0;
    EXPECT_EQ(c.rc, parse_size(c.text, &v)) << c.text;
    // The output is compared on success alone; what a refused size leaves in v is not pinned down
    // here.
    if (c.rc == 0) {
      EXPECT_EQ(c.bytes, v) << c.text;
    }
  }
}

// -o uid=, gid= and umask= are the daemon's: the FUSE library would apply
// them to the settings folder too, which stays the mounting user's.
TEST(option_scan_values, entry_owner_and_umask_are_kept_by_the_daemon) {
  scanned r = scan({"mount.tarn", "/m", "-o", "allow_other,uid=5,gid=7,umask=022"});
  EXPECT_EQ(r.rc, 0) << r.opts.error;
  EXPECT_EQ(r.out, (std::vector<std::string>{"mount.tarn", "-o", "allow_other", "/m"}));
  // These three land in globals, not in the record, so they outlive the scan and have to be put
  // back at the end of the test.
  EXPECT_EQ(entry_uid_option, 5);
  EXPECT_EQ(entry_gid_option, 7);
  // The option is read as octal: "022" must equal the C++ literal 022, which is 18 in decimal.
  EXPECT_EQ(entry_umask_option, 022);
  // A umask of 0 is a real choice and has to be told apart from the -1 that the clean-up below
  // writes.
  r = scan({"mount.tarn", "/m", "-o", "umask=0"});
  EXPECT_EQ(r.rc, 0) << r.opts.error;
  EXPECT_EQ(entry_umask_option, 0);
  entry_uid_option = entry_gid_option = -1;
  entry_umask_option = -1;
}

// The kernel's cache times are the daemon's own options, and the options
// that only the older FUSE library knew are taken, kept for the log and
// never handed to the library, which would refuse them.
TEST(option_scan_values, kernel_times_and_the_older_librarys_options) {
  // kernel_times is shared by the whole process. The old value is put back at the end, and since
  // the checks here are EXPECT_ and not ASSERT_, a failed one still reaches that line.
  kernel_cache_times was = kernel_times;
  scanned r = scan({"mount.tarn", "/m", "-o",
                    "entry_timeout=2.5,attr_timeout=0,negative_timeout=60,use_ino,big_writes,ro,hard_remove,"
                    "nonempty,max_write=131072,kernel_cache"});
  EXPECT_EQ(r.rc, 0) << r.opts.error;
  // Of the ten options given, "ro" alone belongs to the library.
  EXPECT_EQ(r.out, (std::vector<std::string>{"mount.tarn", "-o", "ro", "/m"}));
  // An exact comparison is fine: 2.5 has an exact binary form.
  EXPECT_EQ(kernel_times.entry, 2.5);
  EXPECT_EQ(kernel_times.attr, 0);
  EXPECT_EQ(kernel_times.negative, 60);
  // The ignored options are joined with commas in the order given, values included, while "ro" and
  // the three times are left out.
  EXPECT_STREQ(r.opts.ignored, "use_ino,big_writes,hard_remove,nonempty,max_write=131072,kernel_cache");
  // One value on either side of the range, one with a unit and one that is empty. The second part
  // of the range check is exact: 86400 is the last number allowed, 86401 the first refused.
  for (const char* bad : {"entry_timeout=-1", "attr_timeout=1h", "negative_timeout=86401", "entry_timeout="}) {
    r = scan({"mount.tarn", "/m", "-o", bad});
    EXPECT_EQ(r.rc, -1) << bad;
    EXPECT_NE(std::string(r.opts.error).find("seconds, from 0 to 86400"), std::string::npos) << r.opts.error;
  }
  kernel_times = was;
}

// Every value is checked: the scan fails with a message naming the option.
TEST(option_scan_errors, bad_values_name_their_option) {
  // Each row holds just the arguments under test; the loop adds the program name and mostly a
  // mount point. The quoted value is the text as typed, and the option is named in the form used,
  // "--cache" or "-o cache". Limits are met from just outside: 16385 MiB against 16384,
  // 17179869185 bytes against 17179869184, port 65536 against 65535.
  struct {
    std::vector<std::string> args;
    const char* message;  // the start of opts.error
  } cases[] = {
      {{"-c", "0"}, "bad value for -c: \"0\""},
      {{"-c", "abc"}, "bad value for -c: \"abc\""},
      {{"-c", "99999"}, "bad value for -c: \"99999\""},
      {{"-c", "-5"}, "bad value for -c: \"-5\""},
      {{"-c", "12XB"}, "bad value for -c: \"12XB\""},
      {{"-c", "17G"}, "bad value for -c: \"17G\""},
      {{"-c", "0K"}, "bad value for -c: \"0K\""},
      {{"--cache-size", "0"}, "bad value for --cache-size: \"0\""},
      {{"--page-size", "3K"}, "bad value for --page-size: \"3K\""},
      {{"--page-size", "8M"}, "bad value for --page-size: \"8M\""},
      {{"-o", "page_size=1.5K"}, "bad value for -o page_size: \"1.5K\""},
      {{"-o", "stall_ms=0"}, "bad value for -o stall_ms: \"0\" (stall_ms is at least 100)"},
      {{"-o", "timeout=1s"}, "bad value for -o timeout: \"1s\""},
      {{"-o", "reconnect_min_ms=500,reconnect_max_ms=200"},
       "bad value for -o: reconnect_max_ms (200) is below reconnect_min_ms (500)"},
      {{"--cache=16385"}, "bad value for --cache: \"16385\""},
      {{"-g", "3000"}, "bad value for -g: \"3000\""},
      {{"--page_size", "512"}, "bad value for --page_size: \"512\""},
      {{"--cache_size", "17179869185"}, "bad value for --cache_size: \"17179869185\""},
      {{"-o", "cache=0"}, "bad value for -o cache: \"0\""},
      {{"-o", "page_size=4096x"}, "bad value for -o page_size: \"4096x\""},
      {{"--server", "host:0"}, "bad value for --server: \"host:0\""},
      {{"--server", "host:65536"}, "bad value for --server: \"host:65536\""},
      {{"--server", ""}, "bad value for --server: \"\""},
      {{"-o", "server=a:b"}, "bad value for -o server: \"a:b\""},
      {{"--log-level", "chatty"}, "bad value for --log-level: \"chatty\""},
      {{"--set", "stall=700"}, "bad value for --set: \"stall=700\""},
      {{"--set", "timeout=1s"}, "bad value for --set: \"timeout=1s\""},
      {{"--data-connections", "0"}, "bad value for --data-connections: \"0\""},
      {{"--data-connections", "9"}, "bad value for --data-connections: \"9\""},
      {{"-o", "data_connections=two"}, "bad value for -o data_connections: \"two\""},
      {{"-o", "umask=8"}, "bad value for -o umask: \"8\""},
      {{"-o", "umask=01000"}, "bad value for -o umask: \"01000\""},
      {{"-o", "umask="}, "bad value for -o umask: \"\""},
      {{"-o", "uid=-1"}, "bad value for -o uid: \"-1\""},
      {{"-o", "gid=x"}, "bad value for -o gid: \"x\""},
      {{"-o", "password=secret"}, "-o password is not taken"},
      {{"-o", "auth=secret"}, "-o auth is not taken"},
      {{"--disk-cache", "10X"}, "bad value for --disk-cache: \"10X\""},
      {{"--disk-cache", "1M"}, "bad value for --disk-cache: \"1M\""},
      {{"--disk-cache", "G"}, "bad value for --disk-cache: \"G\""},
      {{"-o", "disk_cache=99999999999T"}, "bad value for -o disk_cache: \"99999999999T\""},
      {{"-o", "cache_dir="}, "bad value for -o cache_dir: \"\""},
      {{"-o", "ca_file="}, "bad value for -o ca_file: \"\""},
      {{"/m", "--ca-file"}, "--ca-file needs a value"},
      {{"/m", "-c"}, "-c needs a value"},
      {{"/m", "--server"}, "--server needs a value"},
      {{"a", "b", "c"}, "too many arguments"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"mount.tarn"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // A mount point completes the command line, so the bad value is the one thing wrong with it.
    // Two kinds of row go without: after a trailing "-c" the "/m" would be taken as its value, and
    // the "too many" row is about the number of positional arguments.
    if (std::string(c.message).find("needs a value") == std::string::npos &&
        std::string(c.message).find("too many") == std::string::npos)
      args.push_back("/m");
    scanned r = scan(args);
    EXPECT_EQ(r.rc, -1) << c.message;
    // rfind with a start position of 0 can match at the very beginning or not at all, which makes
    // it a prefix test. The rest of the message is free to change.
    EXPECT_EQ(std::string(r.opts.error).rfind(c.message, 0), 0u) << r.opts.error;
    // The row with reconnect_min_ms=500 and reconnect_max_ms=200 is refused for the pair, after
    // the values were read. Both settings go back to their defaults so that later rows and tests
    // are not judged against them.
    tarn_settings defaults;
    fs_settings.reconnect_min_ms = defaults.reconnect_min_ms.load();
    fs_settings.reconnect_max_ms = defaults.reconnect_max_ms.load();
  }
}

// An option nobody knows, in any form, ends the scan with a message that
// names it and, when one is close, the nearest known option in the same
// form; what the FUSE library takes stays accepted.
TEST(option_scan_errors, unknown_options_are_named_with_the_nearest) {
  // These rows are whole command lines apart from the program name, as the place of the mount
  // point is part of some cases. The message names the option without its value, so
  // "--cahce-size=100" and "--cahce-size 100" read the same. A misspelt "--cache_sise" is answered
  // with the dashed name, while -o suggestions use underscores.
  struct {
    std::vector<std::string> args;
    const char* message;  // opts.error, whole
  } cases[] = {
      {{"--cahce-size", "100", "/m"}, "unknown option --cahce-size (did you mean --cache-size?)"},
      {{"--cahce-size=100", "/m"}, "unknown option --cahce-size (did you mean --cache-size?)"},
      {{"--cache_sise", "100", "/m"}, "unknown option --cache_sise (did you mean --cache-size?)"},
      {{"--pasword-file", "/p", "/m"}, "unknown option --pasword-file (did you mean --password-file?)"},
      {{"-ssl", "/m"}, "unknown option -ssl (did you mean --ssl?)"},
      {{"-x", "/m"}, "unknown option -x"},
      {{"--frobnicate", "/m"}, "unknown option --frobnicate"},
      {{"/m", "-o", "cahce=100"}, "unknown option -o cahce (did you mean -o cache?)"},
      {{"/m", "-o", "rw,auth_flie=/x"}, "unknown option -o auth_flie (did you mean -o auth_file?)"},
      {{"/m", "-ocahce=1"}, "unknown option -o cahce (did you mean -o cache?)"},
      {{"/m", "-o", "alow_other"}, "unknown option -o alow_other (did you mean -o allow_other?)"},
      {{"/m", "-o", "stall-ms=100"}, "unknown option -o stall-ms (did you mean -o stall_ms?)"},
      {{"/m", "-o", "relatime"}, "unknown option -o relatime"},
      {{"/m", "-o", "whatever=1"}, "unknown option -o whatever"},
      {{"alice", "/m", "-o", "auth_file=/t,nofial"}, "unknown option -o nofial (did you mean -o nofail?)"},
      {{"/m", "-o"}, "-o needs a value"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"mount.tarn"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    scanned r = scan(args);
    EXPECT_EQ(r.rc, -1) << c.message;
    EXPECT_STREQ(r.opts.error, c.message);
  }
  // The FUSE library's own options, of its command line, its session and
  // its mount, are handed to it.
  std::vector<std::string> library = {"ro", "rw", "suid", "nosuid", "dev", "nodev", "exec", "noexec", "atime",
                                      "noatime", "sync", "async", "dirsync", "default_permissions", "blkdev",
                                      "blksize=4096", "max_read=131072", "allow_root", "auto_unmount", "debug",
                                      "clone_fd", "max_threads=4", "max_idle_threads=2", "context=x",
                                      "fscontext=x", "defcontext=x", "rootcontext=x", "user=bob"};
  // One scan for each option, so that a failure points at the one that was refused. The list comes
  // out ahead of the mount point, although it was typed after it.
  for (const auto& opt : library) {
    scanned r = scan({"mount.tarn", "/m", "-o", opt});
    EXPECT_EQ(r.rc, 0) << opt << ": " << r.opts.error;
    EXPECT_EQ(r.out, (std::vector<std::string>{"mount.tarn", "-o", opt, "/m"})) << opt;
  }
}

// The --set times have -o forms for fstab lines.
TEST(set_option, times_have_o_forms) {
  scanned r = scan({"alice", "/m", "-o", "timeout=5,first_wait_ms=200,wake_wait_ms=900,stall_ms=700",
                    "-o", "reconnect_min_ms=50,reconnect_max_ms=800"});
  // Both -o lists count, and the reconnect pair passes because 800 is not below 50.
  EXPECT_EQ(r.rc, 0) << r.opts.error;
  EXPECT_EQ(fs_settings.timeout.load(), 5u);
  EXPECT_EQ(fs_settings.first_wait_ms.load(), 200u);
  EXPECT_EQ(fs_settings.wake_wait_ms.load(), 900u);
  EXPECT_EQ(fs_settings.stall_ms.load(), 700u);
  EXPECT_EQ(fs_settings.reconnect_min_ms.load(), 50u);
  EXPECT_EQ(fs_settings.reconnect_max_ms.load(), 800u);
  // The scan wrote straight into the shared fs_settings. A fresh tarn_settings carries the
  // defaults, so this clean-up needs no numbers of its own and follows when a default changes.
  tarn_settings defaults;
  fs_settings.timeout = defaults.timeout.load();
  fs_settings.first_wait_ms = defaults.first_wait_ms.load();
  fs_settings.wake_wait_ms = defaults.wake_wait_ms.load();
  fs_settings.stall_ms = defaults.stall_ms.load();
  fs_settings.reconnect_min_ms = defaults.reconnect_min_ms.load();
  fs_settings.reconnect_max_ms = defaults.reconnect_max_ms.load();
}

// The mount table as the kernel writes it: a tarn mount on the mount point
// is found whatever way the point is named (a trailing slash, a name with a
// space, a link to it), other file systems on it and tarn mounts elsewhere
// are not.
TEST(mount_table, finds_a_tarn_mount_on_the_mount_point) {
  // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
  char tmpl[] = "/tmp/tarn-mounted-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  ASSERT_EQ(0, mkdir((dir + "/mnt").c_str(), 0700));
  ASSERT_EQ(0, mkdir((dir + "/with space").c_str(), 0700));
  ASSERT_EQ(0, mkdir((dir + "/other").c_str(), 0700));
  ASSERT_EQ(0, symlink((dir + "/mnt").c_str(), (dir + "/link").c_str()));
  // The table is an ordinary file, so the lookup can be tested without mounting anything and
  // without root.
  std::string table = dir + "/mounts";
  FILE* f = fopen(table.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fprintf(f, "proc /proc proc rw 0 0\n");
  fprintf(f, "alice %s/mnt fuse.tarn rw,nosuid,nodev,user_id=0,group_id=0 0 0\n", dir.c_str());
  // The kernel writes a blank inside a field as \040, its octal code, because blanks separate the
  // fields. The source and the mount point both need decoding: "bob\040smith" must come back as
  // "bob smith".
  fprintf(f, "bob\\040smith %s/with\\040space fuse.mine rw 0 0\n", dir.c_str());
  fprintf(f, "remote:/x %s/other fuse.sshfs rw 0 0\n", dir.c_str());
  fclose(f);
  struct {
    std::string mountpoint;
    // Null asks for the usual type, fuse.tarn; "mine" asks for fuse.mine. The same folder is
    // therefore found with "mine" and missed with null.
    const char* subtype;
    bool found;
    const char* source;
  } cases[] = {
      {dir + "/mnt", nullptr, true, "alice"},
      {dir + "/mnt/", nullptr, true, "alice"},
      {dir + "/link", nullptr, true, "alice"},
      {dir + "/./mnt", nullptr, true, "alice"},
      {dir + "/with space", "mine", true, "bob smith"},
      {dir + "/with space", nullptr, false, ""},
      {dir + "/other", nullptr, false, ""},
      {dir + "/missing", nullptr, false, ""},
      {dir, nullptr, false, ""},
  };
  for (const auto& c : cases) {
    // Both buffers are new for each row, so the empty source expected of a miss cannot be a
    // leftover from an earlier hit.
    char source[64] = "", type[32] = "";
    EXPECT_EQ(c.found, tarn_mounted_at(table.c_str(), c.mountpoint.c_str(), c.subtype, source, sizeof source, type,
                                       sizeof type))
        << c.mountpoint;
    EXPECT_STREQ(source, c.source) << c.mountpoint;
  }
  // A mount whose daemon is gone cannot be resolved itself: its folder is.
  char abs[4096];
  // "link" leads to mnt, ".." goes back up to dir, and the trailing slash is dropped. The last
  // name, "gone", does not exist and is added to the resolved folder as it stands.
  ASSERT_EQ(0, absolute_mountpoint((dir + "/link/../gone/").c_str(), abs, sizeof abs));
  EXPECT_EQ(dir + "/gone", std::string(abs));
  // One missing name at the end is tolerated, but the folder that holds it must exist; "nowhere"
  // does not.
  EXPECT_EQ(-1, absolute_mountpoint((dir + "/nowhere/gone").c_str(), abs, sizeof abs));
  ASSERT_EQ(0, system(("rm -rf " + dir).c_str()));
}

// A colon splits off the port when the text has one of them; "::1" has more and is a host as a
// whole. Brackets let an IPv6 address carry a port and are not part of the host. A port of "+80"
// is refused even though the C number functions would accept the sign.
TEST(option_scan_server, host_and_port_forms) {
  struct {
    const char* text;
    int rc;
    const char* host;
    // The port stays text, and an empty string means that none was given.
    const char* port;
  } cases[] = {
      {"files.example.net", 0, "files.example.net", ""},
      {"files.example.net:8080", 0, "files.example.net", "8080"},
      {"127.0.0.1:1", 0, "127.0.0.1", "1"},
      {"[::1]", 0, "::1", ""},
      {"[::1]:443", 0, "::1", "443"},
      {"::1", 0, "::1", ""},
      {"host:", -1, "", ""},
      {":80", -1, "", ""},
      {"host:+80", -1, "", ""},
      {"[::1", -1, "", ""},
      {"[::1]x", -1, "", ""},
      {"a b", -1, "", ""},
      {"a/b", -1, "", ""},
  };
  for (const auto& c : cases) {
    char host[256] = "", port[8] = "";
    EXPECT_EQ(parse_server(c.text, host, sizeof host, port, sizeof port), c.rc) << c.text;
    if (c.rc == 0) {
      EXPECT_STREQ(host, c.host) << c.text;
      EXPECT_STREQ(port, c.port) << c.text;
    }
  }
}

// Command-line arguments can be read by other processes for as long as the program runs, so the
// scan must move secrets out and wipe them where they stood. That includes values a later option
// replaced: "secret" loses to "pw2" and is wiped all the same.
TEST(option_scan_secrets, password_and_tokens_are_zeroed_in_place) {
  // Kept here under its own name, and declared before r, because the test reads the arguments
  // after the scan and r points into them.
  argvec av({"mount.tarn", "-u", "User", "-p", "secret", "-a", "tok1", "--auth", "tok22", "--password=pw2", "/m"});
  scanned r = scan(av);
  ASSERT_EQ(r.rc, 0) << r.opts.error;
  EXPECT_STREQ(r.opts.password, "pw2");
  EXPECT_STREQ(r.opts.auth, "tok22");
  // Both sides are char pointers, so EXPECT_EQ compares addresses; the text itself was compared
  // above.
  EXPECT_EQ(r.opts.password, secret_password_buf()) << "secrets live in the secret page";
  EXPECT_EQ(r.opts.auth, secret_token_buf());
  EXPECT_EQ(r.opts.username, av.ptrs[2]) << "the user name is the argument itself";
  EXPECT_STREQ(av.ptrs[2], "User");
  // The places of the values of -p, -a and --auth, counted with the program name as 0.
  for (int i : {4, 6, 8}) {
    const std::vector<char>& s = av.store[i];
    for (size_t k = 0; k < s.size(); k++) EXPECT_EQ(s[k], '\0') << "argument " << i << " byte " << k;
  }
  // "--password=" is 11 characters long. The name stays readable and just the value behind it is
  // wiped; for "pw2" that is bytes 11 to 14, the last being the NUL that was there before.
  EXPECT_EQ(std::string(av.ptrs[9], 11), std::string("--password=\0\0\0", 14).substr(0, 11));
  for (size_t k = 11; k < av.store[9].size(); k++) EXPECT_EQ(av.store[9][k], '\0') << k;
}

// The page the secrets live in is left out of core dumps.
TEST(secrets, live_in_a_page_that_dumps_leave_out) {
  // Asked for before smaps is opened, so that the page is mapped by the time the kernel lists the
  // mappings.
  char* token = secret_token_buf();
  std::string smaps;
  FILE* f = fopen("/proc/self/smaps", "r");
  ASSERT_NE(f, nullptr);
  char line[512];
  uintptr_t lo = 0, hi = 0;
  bool inside = false, dontdump = false;
  while (fgets(line, sizeof line, f)) {
    unsigned long a, b;
    // A mapping starts with a header line of two hexadecimal addresses joined by a dash, followed
    // by lines of details. Those do not match: of "Anonymous:" sscanf can read the "A" as a
    // number, but then finds no dash and returns 1.
    if (sscanf(line, "%lx-%lx ", &a, &b) == 2 && strchr(line, ' ') == line + strcspn(line, " ")) {
      // The end address is the first byte after the mapping, hence the strict comparison. The flag
      // keeps its value over the detail lines until the next header.
      inside = reinterpret_cast<uintptr_t>(token) >= a && reinterpret_cast<uintptr_t>(token) < b;
      if (inside) lo = a, hi = b;
      continue;
    }
    // "dd" is the kernel's mark for memory that madvise has excluded from core dumps. The blank
    // before it makes sure that a flag starts there.
    if (inside && strncmp(line, "VmFlags:", 8) == 0) dontdump = strstr(line, " dd") != nullptr;
  }
  fclose(f);
  // Both still 0 would mean that no mapping held the token's address, and the flag check would
  // then fail for another reason.
  EXPECT_NE(lo, hi);
  EXPECT_TRUE(dontdump) << "no dd flag on the secret page";
  // The password's buffer starts exactly where the token's SECRET_MAX bytes end, so neither can
  // run into the other unless a write goes past its bound.
  EXPECT_EQ(secret_password_buf() - token, SECRET_MAX);
}

struct secret_file_case {
  const char* name;
  const char* content;
  mode_t mode;
  int rc;
  // The text without its line end, be that "\n" or "\r\n"; blanks inside it are kept.
  const char* secret;   // when rc is 0
  const char* message;  // part of the error otherwise
};

TEST(secrets, files_are_read_to_their_first_line_and_must_be_private) {
  // One character more than fits, as the buffer needs a byte for the NUL. It has to live as long
  // as the table, which holds a pointer into it.
  const std::string big(SECRET_MAX, 'x');
  const secret_file_case cases[] = {
      {"plain", "tok-123\n", 0600, 0, "tok-123", nullptr},
      {"no line end", "tok-123", 0400, 0, "tok-123", nullptr},
      {"crlf and more lines", "pa ss\r\nsecond\n", 0600, 0, "pa ss", nullptr},
      {"group may read", "tok\n", 0640, -1, nullptr, "can be read by other users (mode 0640)"},
      {"others may read", "tok\n", 0604, -1, nullptr, "chmod 600"},
      {"empty", "", 0600, -1, nullptr, "holds no secret"},
      {"empty first line", "\nsecond\n", 0600, -1, nullptr, "holds no secret"},
      {"too long", big.c_str(), 0600, -1, nullptr, "longer than 2047 bytes"},
  };
  std::string dir = testing::TempDir() + "/secrets";
  // The result is ignored because the folder may be left from an earlier run.
  mkdir(dir.c_str(), 0700);
  for (const auto& c : cases) {
    std::string path = dir + "/f";
    // The file of the case before may be read-only, as with mode 0400, and could then not be
    // opened for writing again.
    unlink(path.c_str());
    FILE* f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(c.content, f);
    fclose(f);
    chmod(path.c_str(), c.mode);
    char err[512] = "";
    // The same buffer serves every case, so it still holds the last secret when the next read
    // begins. The check that a refused file leaves an empty string thus also shows that old
    // contents are cleared.
    char* dst = secret_password_buf();
    EXPECT_EQ(secret_read_file(path.c_str(), dst, err, sizeof err), c.rc) << c.name << ": " << err;
    if (c.rc == 0) {
      EXPECT_STREQ(dst, c.secret) << c.name;
      // Nothing of the rest of the file stays beside it.
      for (size_t k = strlen(dst); k < SECRET_MAX; k++) ASSERT_EQ(dst[k], '\0') << c.name << " byte " << k;
    } else {
      EXPECT_NE(strstr(err, c.message), nullptr) << c.name << ": " << err;
      EXPECT_EQ(dst[0], '\0') << c.name;
    }
  }
  char err[512] = "";
  EXPECT_EQ(secret_read_file((dir + "/missing").c_str(), secret_token_buf(), err, sizeof err), -1);
  EXPECT_NE(strstr(err, "No such file"), nullptr) << err;
  // A folder can be opened for reading, so this has to be refused by its kind and with wording of
  // its own.
  EXPECT_EQ(secret_read_file(dir.c_str(), secret_token_buf(), err, sizeof err), -1);
  EXPECT_NE(strstr(err, "folder"), nullptr) << err;
}

// What a secret file must be besides private: a regular file of the
// mounting user (or root) that nobody else can change. A symbolic link is
// followed, as ssh follows one to a key, and its target is what is checked.
TEST(secrets, files_others_can_change_or_that_are_no_files_are_refused) {
  std::string dir = testing::TempDir() + "/secret_kinds";
  mkdir(dir.c_str(), 0700);
  std::string good = dir + "/good", open_one = dir + "/open";
  // The rows also fix the order of the checks: a file of another user with mode 0640 is reported
  // for its owner, not for its mode. The FIFO row guards against a hang, since a plain open of a
  // FIFO for reading waits until a writer comes.
  struct {
    const char* name;
    // A std::function and not a plain function pointer, because the two link rows capture the
    // paths of their targets.
    std::function<void(const std::string&)> make;  // makes the path
    bool needs_root;                               // chown to another user
    const char* message;                           // part of the error; none: accepted
  } cases[] = {
      {"group may write", [](const std::string& p) { make_secret_file(p, 0620); }, false,
       "can be changed by other users (mode 0620); make it private first: chmod 600 "},
      {"others may write", [](const std::string& p) { make_secret_file(p, 0602); }, false,
       "can be changed by other users (mode 0602)"},
      {"another user's, private", [](const std::string& p) { make_secret_file(p, 0600, 65534); }, true,
       "belongs to another user (uid 65534), who can change it; use a file of your own: chown "},
      {"another user's, group may read", [](const std::string& p) { make_secret_file(p, 0640, 65534); }, true,
       "belongs to another user (uid 65534)"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false,
       "is not a regular file"},
      {"a device", [](const std::string& p) { ASSERT_EQ(symlink("/dev/null", p.c_str()), 0); }, false,
       "is not a regular file"},
      {"a folder", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, false, "is a folder"},
      {"a link to a private file", [&](const std::string& p) {
         // The target is made first and the link then points at it. Its own mode bits say nothing
         // about who can read the target, so this row passes on the target's 0600.
         make_secret_file(good, 0600);
         ASSERT_EQ(symlink(good.c_str(), p.c_str()), 0);
       }, false, nullptr},
      {"a link to a file others can read", [&](const std::string& p) {
         make_secret_file(open_one, 0644);
         ASSERT_EQ(symlink(open_one.c_str(), p.c_str()), 0);
       }, false, "can be read by other users (mode 0644)"},
      {"root's, private", [](const std::string& p) { make_secret_file(p, 0600, 0); }, true, nullptr},
  };
  for (const auto& c : cases) {
    // Giving a file to another user takes root, so an ordinary run skips these rows without a
    // word.
    if (c.needs_root && geteuid() != 0) continue;
    std::string path = dir + "/f";
    // The case before may have left a file, a link, a FIFO or a folder. unlink does not remove
    // folders and rmdir removes nothing else, so one of the two does the work and the other fails
    // without harm.
    unlink(path.c_str());
    rmdir(path.c_str());
    c.make(path);
    char err[512] = "";
    char* dst = secret_token_buf();
    int rc = secret_read_file(path.c_str(), dst, err, sizeof err);
    // For an accepted file the text proves that the link was followed to its target.
    if (!c.message) {
      EXPECT_EQ(rc, 0) << c.name << ": " << err;
      EXPECT_STREQ(dst, "tok-123") << c.name;
    } else {
      EXPECT_EQ(rc, -1) << c.name;
      EXPECT_NE(strstr(err, c.message), nullptr) << c.name << ": " << err;
      // The message names the file.
      EXPECT_NE(strstr(err, path.c_str()), nullptr) << c.name << ": " << err;
      EXPECT_EQ(dst[0], '\0') << c.name;
    }
  }
  unlink((dir + "/f").c_str());
  rmdir((dir + "/f").c_str());
}

// The sizes as the scan would store them, and what fs_settings must hold afterwards.
struct size_case {
  int64_t cache_size;
  int64_t page_size;
  uint64_t want_cache;
  uint64_t want_page;
};

// apply_size_options checks the bounds again by itself, whatever the scan has let through. A size
// of 0 or one out of bounds leaves the setting alone, and cache and page are judged separately.
// The cache may go up to 16384 MiB, and 16385 MiB keeps the default; pages of 1024 and 4194304
// pass, while 512, 8388608 and the uneven 100000 do not.
TEST(apply_sizes, only_sizes_within_bounds_reach_fs_settings) {
  const uint64_t dc = 1073741824, dp = 65536;
  const size_case cases[] = {
      {0, 0, dc, dp},
      {16384 * MiB, 0, 17179869184ULL, dp},
      {16385 * MiB, 0, dc, dp},
      {-1 * MiB, 0, dc, dp},
      {1, 0, 1, dp},
      {17179869185LL, 0, dc, dp},
      {0, 1024, dc, 1024},
      {0, 4194304, dc, 4194304},
      {0, 512, dc, dp},
      {0, 8388608, dc, dp},
      {0, 100000, dc, dp},
      {0, -65536, dc, dp},
      {64 * MiB, 131072, 64 * MiB, 131072},
  };
  for (const size_case& c : cases) {
    // Put back before each row, so that a refused size shows as the default and not as the value
    // of the row before.
    fs_settings.cache_size = dc;
    fs_settings.page_size = dp;
    // Filled by hand and not by parse_options, which would refuse the bad sizes before they got
    // here.
    startup_options o{};
    o.cache_size = c.cache_size;
    o.page_size = c.page_size;
    apply_size_options(&o);
    EXPECT_EQ(fs_settings.cache_size.load(), c.want_cache) << c.cache_size;
    EXPECT_EQ(fs_settings.page_size.load(), c.want_page) << c.page_size;
  }
  fs_settings.cache_size = dc;
  fs_settings.page_size = dp;
}

TEST(set_option, changes_only_the_named_fixed_time) {
  // Every row lists all four times, not just the changed one, so a name matched to the wrong field
  // shows up. "time=1" must not pass as a short form of timeout, and page_size is a setting but
  // not a time. The twenty nines exceed 2^64 - 1 and have to fail, not wrap around.
  struct {
    const char* arg;
    bool ok;
    uint64_t timeout, first_wait_ms, wake_wait_ms, stall_ms;
  } cases[] = {
      {"timeout=1", true, 1, 3000, 15000, 10000},
      {"timeout=0", true, 0, 3000, 15000, 10000},
      {"first_wait_ms=250", true, 30, 250, 15000, 10000},
      {"wake_wait_ms=2000", true, 30, 3000, 2000, 10000},
      {"stall_ms=500", true, 30, 3000, 15000, 500},
      {"timeout", false, 30, 3000, 15000, 10000},
      {"timeout=", false, 30, 3000, 15000, 10000},
      {"timeout=-1", false, 30, 3000, 15000, 10000},
      {"timeout=1s", false, 30, 3000, 15000, 10000},
      {"timeout=99999999999999999999", false, 30, 3000, 15000, 10000},
      {"page_size=4096", false, 30, 3000, 15000, 10000},
      {"time=1", false, 30, 3000, 15000, 10000},
      {"=1", false, 30, 3000, 15000, 10000},
  };
  for (const auto& c : cases) {
    // The expected columns count on the defaults of 30, 3000, 15000 and 10000; a changed default
    // has to be changed in the table as well.
    tarn_settings defaults;
    fs_settings.timeout = defaults.timeout.load();
    fs_settings.first_wait_ms = defaults.first_wait_ms.load();
    fs_settings.wake_wait_ms = defaults.wake_wait_ms.load();
    fs_settings.stall_ms = defaults.stall_ms.load();
    EXPECT_EQ(set_time_option(c.arg), c.ok) << c.arg;
    EXPECT_EQ(fs_settings.timeout.load(), c.timeout) << c.arg;
    EXPECT_EQ(fs_settings.first_wait_ms.load(), c.first_wait_ms) << c.arg;
    EXPECT_EQ(fs_settings.wake_wait_ms.load(), c.wake_wait_ms) << c.arg;
    EXPECT_EQ(fs_settings.stall_ms.load(), c.stall_ms) << c.arg;
  }
  // The table ends in refused rows, which leave the defaults in place. An accepted row added at
  // the end would need its own field put back here too.
  fs_settings.timeout = 30;
}

TEST(set_option, is_consumed_by_the_scan_and_a_bad_one_is_a_usage_error) {
  // Covers the value as a separate argument and after an equals sign; neither form may reach the
  // FUSE library.
  scanned r = scan({"mount.tarn", "-a", "t", "--set", "stall_ms=700", "--set=reconnect_max_ms=900", "/m"});
  EXPECT_EQ(r.rc, 0) << r.opts.error;
  EXPECT_EQ(r.out, (std::vector<std::string>{"mount.tarn", "/m"}));
  EXPECT_EQ(fs_settings.stall_ms.load(), 700u);
  EXPECT_EQ(fs_settings.reconnect_max_ms.load(), 900u);
  // Put back before the second scan, which would otherwise run with the changed times.
  fs_settings.stall_ms = 10000;
  fs_settings.reconnect_max_ms = 30000;
  scanned bad = scan({"mount.tarn", "-a", "t", "--set", "stall=700", "/m"});
  EXPECT_EQ(bad.rc, -1);
  EXPECT_NE(std::string(bad.opts.error).find("--set"), std::string::npos) << bad.opts.error;
}

// A time that cannot work is refused by the scan, with the option's name,
// before anything connects: with stall_ms=0 the first replay never waits for
// its answer and the mount never appears.
TEST(set_option, times_that_cannot_work_are_refused) {
  // Single times are checked against their own minimum, from both sides: 99 fails and 100 passes
  // for stall_ms. The reconnect pair is checked against whatever is in force, given or default: a
  // lone reconnect_max_ms=50 fails against the default minimum of 100, and a lone
  // reconnect_min_ms=40000 against the default maximum of 30000.
  struct {
    std::vector<std::string> sets;  // the --set values, in order
    const char* message;            // the start of opts.error; none: accepted
  } cases[] = {
      {{"stall_ms=0"}, "bad value for --set: \"stall_ms=0\" (stall_ms is at least 100)"},
      {{"stall_ms=99"}, "bad value for --set: \"stall_ms=99\""},
      {{"stall_ms=100"}, nullptr},
      {{"wake_wait_ms=0"}, "bad value for --set: \"wake_wait_ms=0\" (wake_wait_ms is at least 100)"},
      {{"wake_wait_ms=100"}, nullptr},
      {{"first_wait_ms=0"}, "bad value for --set: \"first_wait_ms=0\" (first_wait_ms is at least 1)"},
      {{"first_wait_ms=1"}, nullptr},
      {{"reconnect_min_ms=0"}, "bad value for --set: \"reconnect_min_ms=0\" (reconnect_min_ms is at least 1)"},
      {{"reconnect_min_ms=1"}, nullptr},
      {{"timeout=0"}, nullptr},  // no limit
      {{"reconnect_max_ms=50"},
       "bad value for --set: reconnect_max_ms (50) is below reconnect_min_ms (100)"},
      {{"reconnect_max_ms=100"}, nullptr},
      {{"reconnect_max_ms=500", "reconnect_min_ms=600"},
       "bad value for --set: reconnect_max_ms (500) is below reconnect_min_ms (600)"},
      // The order of the two does not matter.
      {{"reconnect_max_ms=5000", "reconnect_min_ms=2000"}, nullptr},
      {{"reconnect_min_ms=40000"}, "bad value for --set: reconnect_max_ms (30000) is below reconnect_min_ms (40000)"},
  };
  for (const auto& c : cases) {
    // Accepted values stay in fs_settings, so the defaults return before every row. Without this,
    // reconnect_min_ms=1 would still hold when reconnect_max_ms=50 is tried, and that row would
    // wrongly be accepted.
    tarn_settings defaults;
    fs_settings.stall_ms = defaults.stall_ms.load();
    fs_settings.wake_wait_ms = defaults.wake_wait_ms.load();
    fs_settings.first_wait_ms = defaults.first_wait_ms.load();
    fs_settings.reconnect_min_ms = defaults.reconnect_min_ms.load();
    fs_settings.reconnect_max_ms = defaults.reconnect_max_ms.load();
    fs_settings.timeout = defaults.timeout.load();
    std::vector<std::string> args = {"mount.tarn", "-a", "t"};
    // Each value gets a --set of its own, in the row's order.
    for (const auto& v : c.sets) args.insert(args.end(), {"--set", v});
    args.push_back("/m");
    scanned r = scan(args);
    std::string what = c.sets[0];
    if (!c.message) {
      EXPECT_EQ(r.rc, 0) << what << ": " << r.opts.error;
    } else {
      EXPECT_EQ(r.rc, -1) << what;
      EXPECT_EQ(std::string(r.opts.error).rfind(c.message, 0), 0u) << what << ": " << r.opts.error;
    }
  }
  // Clears what the last rows set, for the tests that follow.
  tarn_settings defaults;
  fs_settings.stall_ms = defaults.stall_ms.load();
  fs_settings.wake_wait_ms = defaults.wake_wait_ms.load();
  fs_settings.first_wait_ms = defaults.first_wait_ms.load();
  fs_settings.reconnect_min_ms = defaults.reconnect_min_ms.load();
  fs_settings.reconnect_max_ms = defaults.reconnect_max_ms.load();
  fs_settings.timeout = defaults.timeout.load();
}

TEST(data_connections_option, sets_the_count_in_both_forms) {
  for (const auto& args : {std::vector<std::string>{"mount.tarn", "-a", "t", "--data-connections", "2", "/m"},
                           std::vector<std::string>{"mount.tarn", "-a", "t", "-o", "data_connections=2", "/m"}}) {
    // Set before each form, so that the 2 checked below must come from this scan and not from the
    // one before.
    fs_settings.data_connections = 4;
    scanned r = scan(args);
    EXPECT_EQ(r.rc, 0) << r.opts.error;
    EXPECT_EQ(r.out, (std::vector<std::string>{"mount.tarn", "/m"}));
    EXPECT_EQ(fs_settings.data_connections.load(), 2u);
  }
  fs_settings.data_connections = 4;
}

// The parts are hashed as one text with nothing between them, so "abc" and "a", "", "bc" give the
// same digest; an empty part does not end the list, a null pointer does. No parts at all give the
// digest of the empty text. The last row is 56 characters long, which leaves no room for SHA-1's
// padding in the first 64-byte block and so needs a second one.
TEST(sha1_hex, digests_the_concatenation_in_lower_case_hex) {
  struct {
    std::vector<const char*> parts;
    const char* want;
  } cases[] = {
      {{}, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {{"abc"}, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {{"a", "", "bc"}, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {{"abcdbcdecdefdefgefghfghighij", "hijkijkljklmklmnlmnomnopnopq"},
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
  };
  for (const auto& c : cases) {
    // 40 hexadecimal digits and the NUL.
    char out[41];
    // Filled with a character that is no hexadecimal digit, so a digit or a NUL that was not
    // written shows in the comparison.
    memset(out, 'x', sizeof out);
    // The number of arguments in a call is fixed when it is compiled, so each length needs its own
    // call. The default passes exactly three parts; a row with four would need a new case. The
    // cast gives the closing null the same type as the parts.
    switch (c.parts.size()) {
      case 0: sha1_hex(out, static_cast<const char*>(nullptr)); break;
      case 1: sha1_hex(out, c.parts[0], static_cast<const char*>(nullptr)); break;
      case 2: sha1_hex(out, c.parts[0], c.parts[1], static_cast<const char*>(nullptr)); break;
      default: sha1_hex(out, c.parts[0], c.parts[1], c.parts[2], static_cast<const char*>(nullptr));
    }
    EXPECT_STREQ(out, c.want);
  }
}

}  // namespace
