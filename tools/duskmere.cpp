// duskmere: drives the launcher's engine from a shell.
#include <cstdio>
#include <iostream>
#include <string>

#include "platform/Console.h"
#include "platform/Error.h"
#include "platform/Text.h"
#include "tools/Commands.h"

namespace duskmere::tools {

const std::vector<Command>& AllCommands() {
  static const std::vector<Command> commands = {
      {"crc", "crc FILE...", "Prints the CRC text of each file, two blanks and its name.", RunCrc},
      {"ini",
       "ini get FILE SECTION KEY [DEFAULT]\n"
       "ini int FILE SECTION KEY DEFAULT\n"
       "ini set FILE SECTION KEY VALUE\n"
       "ini delete FILE SECTION KEY",
       "Reads or writes one key of an INI file by the profile-file rules.", RunIni},
      {"split", "split RECORD",
       "Prints the fields of an update-list record, last field first, one per line.", RunSplit},
      {"queue", "queue MODE [DIR]",
       "Queues the records of DIR/updates.lst for MODE (1: start-up group, 2: Full Check\n"
       "group) and prints them, one per line. DIR defaults to the current directory.",
       RunQueue},
      {"fetch", "fetch [--agent NAME] URL PATH",
       "Downloads URL into PATH as the launcher does (http and https only). Exit status 0\n"
       "when the whole body arrived, 1 when it could not be fetched (PATH unchanged), 2\n"
       "when PATH cannot be written. NAME is the User-Agent (default: this tool's name).\n"
       "A failure says why on standard error (\"Cannot fetch URL: The server answered 404\").",
       RunFetch},
      {"unzip", "unzip ARCHIVE TARGET [INDEX]",
       "Writes entry INDEX (default 0) of ARCHIVE to TARGET as the launcher unpacks an\n"
       "update: a directory entry makes a folder. The reader's message on failure.",
       RunUnzip},
      {"ls", "ls ARCHIVE",
       "Lists the entries of ARCHIVE, one per line: index, method, compressed size,\n"
       "uncompressed size, dir or file, and the stored name, separated by tabs. Nothing\n"
       "for a file that is no archive.",
       RunLs},
#ifdef DM_SERVER_COMMANDS
      {"publish",
       "publish CLIENT_DIR OUT_DIR [--startup PATTERN]... [--launcher FILE] [--server ADDRESS]"
       " [--modify-host] [--mirror URL]... [--threads N] [--sign SECRETFILE [--valid-days N]]"
       " [--chunk-threshold BYTES] [--chunk-level N] [--no-chunks] [--content-names]"
       " [--max-list-mib N]",
       "Writes OUT_DIR/updates.lst and one Deflate archive per client file\n"
       "(OUT_DIR/<path>.zip). Files matching a --startup pattern (fnmatch over the path\n"
       "with \"/\", \"*\" crossing folders) form the start-up group, all others the Full\n"
       "Check group. --launcher adds the launcher's own record; --server and --modify-host\n"
       "fill section misc, --mirror the list's mirrors (read only from a signed list).\n"
       "A second run re-packs only files whose CRC changed. --sign\n"
       "writes <archive>.minisig beside every archive with the secret key of duskmere\n"
       "keygen (or minisign -G -W), its trusted comment naming the archive's record, and\n"
       "updates.lst.minisig with a release serial higher than the last (kept in\n"
       "SECRETFILE.serial) and an expiry N days on (--valid-days, default 30): publish\n"
       "again before it passes.\n"
       "updater.ini and updater.state are left out: no update may replace them.\n"
       "Files of BYTES or more (default 1048576) also get a chunk index\n"
       "(OUT_DIR/<path>.cidx) whose new chunks go to OUT_DIR/chunks/, zstd level N\n"
       "(default 6); --no-chunks writes none. --content-names also places each archive\n"
       "and index, with its signature, as OUT_DIR/content/ab/<hash>.zip (.cidx), a name\n"
       "its content decides, announced in the list's section content for caches to keep\n"
       "forever (launchers that know none fetch <path>.zip). A list longer than\n"
       "launchers take (MaxListMiB of updater.ini, default 256; --max-list-mib N to\n"
       "match) is refused.",
       RunPublish},
      {"serve", "serve DIR [--port N] [--bind ADDRESS]",
       "Serves the files under DIR over HTTP for a trial (default 127.0.0.1 port 8080;\n"
       "port 0 picks a free one). Logs one line per request; stops on SIGINT or SIGTERM.",
       RunServe},
#endif
      {"hosts", "hosts --hosts-file FILE [DIR]",
       "Rewrites FILE (or hosts.msn beside it, when that exists) as Full Check rewrites the\n"
       "hosts file: the login host names are pointed at Server of section misc of\n"
       "DIR/updates.lst (default 127.0.0.1). DIR defaults to the current directory.\n"
       "DuskmereUpdater runs it through pkexec when it lacks the rights to the system's\n"
       "hosts file (action org.duskmere.updater.hosts); started so, it rewrites no\n"
       "other FILE than /etc/hosts.",
       RunHosts},
      {"check", "check [--full] [--plan] [--reports] [--hosts-file FILE] [DIR]",
       "Runs the launcher's update workflow without its window, DIR (default the current\n"
       "directory) as the client folder: the update list fetched, the start-up group\n"
       "checked, or with --full the Full Check group (after the hosts rewrite of FILE,\n"
       "default $DM_HOSTS_FILE or else the system's hosts file, when the list asks for\n"
       "it). Prints the status texts, or with --reports every report as Kind<TAB>value.\n"
       "Ctrl-C stops the pass. A hosts rewrite that fails is told and the pass runs all\n"
       "the same. What updater.ini holds is explained in docs/updater-ini.md.\n"
       "With --plan nothing is fetched but the list and the chunk indexes, and nothing\n"
       "in DIR changes: it prints the files the pass would update, the bytes it would\n"
       "fetch (by archive and by chunks) and the most extra disk it would take at once.\n"
       "Exit status 0 when every file is up to date (and the hosts file rewritten when\n"
       "asked for), 1 otherwise.",
       RunCheck},
#ifdef DM_SERVER_COMMANDS
      {"keygen", "keygen SECRETFILE PUBLICFILE",
       "Makes a signing key pair in the minisign format (the secret key without a\n"
       "password, created readable by its owner only) and prints the PublicKey line for\n"
       "updater.ini. Never overwrites an existing file.",
       RunKeygen},
#endif
      {"verify", "verify FILE PUBLICKEY",
       "Checks FILE.minisig as the signature of FILE, as the launcher checks an archive.\n"
       "PUBLICKEY is a public key file or its base64 line. Prints the trusted comment and\n"
       "what it names; an update list's signature must also not have expired. Exit\n"
       "status 0 when valid, 1 with the reason otherwise.",
       RunVerify},
#ifdef DM_SERVER_COMMANDS
      {"prune-chunks", "prune-chunks OUT_DIR [--dry-run]",
       "Removes the chunk objects under OUT_DIR/chunks that no index named by\n"
       "OUT_DIR/updates.lst uses, the content names under OUT_DIR/content it does not\n"
       "name, and what interrupted publishes left there. Removes\n"
       "nothing when an index cannot be read. Not while a publish writes OUT_DIR.",
       RunPruneChunks},
      {"delta-stats", "delta-stats OLD NEW",
       "Cuts two releases of a file into chunks as publish does and prints their chunk\n"
       "counts and the bytes a client holding OLD would transfer to reach NEW.",
       RunDeltaStats},
#endif
  };
  return commands;
}

namespace {

std::string& ProgramNameSlot() {
  static std::string name;
  return name;
}

}  // namespace

const std::string& ProgramName() {
  return ProgramNameSlot();
}

namespace {

// Every line of the command's usage, each as "  duskmere <line>".
void PrintUsageLines(const Command& c, std::FILE* to) {
  for (const platform::TextLine& line : platform::SplitLines(c.Usage)) {
    std::fprintf(to, "  duskmere %.*s\n", static_cast<int>(line.Text.size()), line.Text.data());
  }
}

void PrintUsage(std::FILE* to) {
  std::fprintf(to, "usage: duskmere COMMAND [ARGS...]\n       duskmere COMMAND --help\n\n");
  for (const Command& c : AllCommands()) PrintUsageLines(c, to);
  std::fprintf(to,
               "\nThe client folder's updater.ini, key by key: docs/updater-ini.md.\n"
               "\nEnvironment:\n"
               "  DM_CA_FILE=FILE  https servers are verified against the CA certificates in\n"
               "                   FILE (PEM) in place of the system's store, for trials\n"
               "                   against a server of a CA of their own.\n");
}

void PrintCommandHelp(const Command& c, std::FILE* to) {
  std::fprintf(to, "usage:\n");
  PrintUsageLines(c, to);
  std::fprintf(to, "\n%s\n", c.Help);
}

}  // namespace
}  // namespace duskmere::tools

int main(int argc, char** argv) {
  using namespace duskmere::tools;
  ProgramNameSlot() = argc > 0 ? argv[0] : "duskmere";
  Args words(argv + 1, argv + argc);
  if (words.empty() || words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    PrintUsage(words.empty() ? stderr : stdout);
    return words.empty() ? 1 : 0;
  }
  for (const Command& c : AllCommands()) {
    if (words[0] != c.Name) continue;
    Args rest(words.begin() + 1, words.end());
    for (const std::string& w : rest) {
      if (w == "--help" || w == "-h") {
        PrintCommandHelp(c, stdout);
        return 0;
      }
    }
    try {
      return c.Run(rest);
    } catch (const UsageError& e) {
      std::cerr << "duskmere " << c.Name << ": " << e.Message << "\n";
      PrintCommandHelp(c, stderr);
      return 1;
    } catch (const std::exception& e) {
      // Messages name files and entries that a server chose.
      std::cerr << duskmere::platform::ConsoleText(duskmere::FailureMessage(e)) << "\n";
      return 1;
    }
  }
  std::cerr << "duskmere: unknown command \"" << words[0] << "\"\n";
  PrintUsage(stderr);
  return 1;
}
