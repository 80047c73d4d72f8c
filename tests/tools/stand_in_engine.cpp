// A stand-in for whisper-cli that does on demand what the real engine does only
// by accident: exit with a chosen code, crash, run too long, write no
// transcript or a transcript of any bytes. It takes the real engine's command
// line; its "model" (the file after -m) holds its instructions, one a line,
// carried out in order:
//
//   record PATH        write what it was started with to PATH (below)
//   sleep MS           sleep MS milliseconds
//   transcript HEX     write these bytes to the -of path plus ".txt"
//   copy PATH          copy the recording (the file after -f) to PATH
//   spawn PATH         start a child of its own that sleeps a minute, and
//                      write that child's pid to PATH (a launcher's engine)
//   crash abort|segv   die of SIGABRT or SIGSEGV
//   exit N             exit with code N
//
// With no exit or crash it exits 0. A record holds one line per fact:
// "pid N", "arg TEXT" for each argument after the program (a backslash, line
// feed or carriage return in it written as \\, \n, \r), "fd N TARGET" for
// each descriptor it was started with, "cwd PATH", "folder-mode OCTAL" for the folder of the
// -of path.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string argument_after(const std::vector<std::string>& args, const std::string& flag) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == flag) return args[i + 1];
    return {};
}

std::string link_target(const std::string& path) {
    char buffer[4096];
    ssize_t length = readlink(path.c_str(), buffer, sizeof buffer - 1);
    return length < 0 ? std::string("?") : std::string(buffer, static_cast<std::size_t>(length));
}

// The open descriptors and what they lead to, "N TARGET" each; the directory
// stream's own descriptor is left out.
std::vector<std::string> open_descriptors() {
    std::vector<std::string> found;
    if (DIR* fds = opendir("/proc/self/fd")) {
        int own = dirfd(fds);
        while (dirent* entry = readdir(fds)) {
            if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
            found.push_back(std::string(entry->d_name) + ' ' + link_target("/proc/self/fd/" + std::string(entry->d_name)));
        }
        closedir(fds);
    }
    return found;
}

// One argument on one line of the record, whatever it holds.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += c;
    }
    return out;
}

void record(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& inherited) {
    std::ofstream out(path);
    out << "pid " << getpid() << '\n';
    for (const auto& arg : args) out << "arg " << escaped(arg) << '\n';
    for (const auto& fd : inherited) out << "fd " << fd << '\n';
    out << "cwd " << link_target("/proc/self/cwd") << '\n';
    struct stat folder;
    if (stat(std::filesystem::path(argument_after(args, "-of")).parent_path().c_str(), &folder) == 0)
        out << "folder-mode " << std::oct << (folder.st_mode & 07777) << '\n';
}

std::string from_hex(const std::string& hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    // Looked at before this program opens anything of its own.
    const auto inherited = open_descriptors();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::ifstream instructions(argument_after(args, "-m"));
    std::string line;
    while (std::getline(instructions, line)) {
        std::istringstream words(line);
        std::string verb, value;
        words >> verb >> value;
        if (verb == "record") {
            record(value, args, inherited);
        } else if (verb == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(value)));
        } else if (verb == "transcript") {
            std::ofstream(argument_after(args, "-of") + ".txt", std::ios::binary) << from_hex(value);
        } else if (verb == "copy") {
            std::filesystem::copy_file(argument_after(args, "-f"), value,
                                       std::filesystem::copy_options::overwrite_existing);
        } else if (verb == "spawn") {
            pid_t child = fork();
            if (child == 0) {
                sleep(60);
                _exit(0);
            }
            std::ofstream(value) << child << '\n';
        } else if (verb == "crash") {
            if (value == "segv") raise(SIGSEGV);
            abort();
        } else if (verb == "exit") {
            return std::stoi(value);
        } else if (!verb.empty()) {
            std::cerr << "stand_in_engine: unknown instruction " << verb << '\n';
            return 100;
        }
    }
    return 0;
}
