// The Windows side of the scheduled receive: a Task Scheduler task of the
// user, "Ferrolt receive", registered with schtasks from a task definition
// kept in %LOCALAPPDATA%\Ferrolt\schedule. Every 5 minutes (and when a run
// was missed) it runs receive, then report, at idle priority (which also
// lowers its disk priority), only while the user is logged on, one run at a
// time.
// windows.h first: the headers after it build on its types.
#include <windows.h>

#include <shlobj.h>

#include <cstdint>
#include <vector>

#include "common/sys.h"
#include "pc/files.h"
#include "pc/setup.h"

namespace ferrolt::pc {

namespace {

constexpr char kTaskName[] = "Ferrolt receive";
constexpr char kDefinitionName[] = "ferrolt-receive.xml";

// One argument quoted for CommandLineToArgvW and the C runtime: in quotes
// when it holds a space, a tab or a quote (or is empty), backslashes before
// a quote doubled.
std::string quoted_argument(const std::string& argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) return argument;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') backslashes = backslashes * 2 + 1;
    quoted.append(backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

std::string command_line(const std::vector<std::string>& arguments) {
  std::string line;
  for (const std::string& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += quoted_argument(argument);
  }
  return line;
}

std::string xml_escaped(const std::string& text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string exec_action(const std::string& program, const std::vector<std::string>& arguments) {
  return "    <Exec>\n      <Command>" + xml_escaped(program) + "</Command>\n      <Arguments>" +
         xml_escaped(command_line(arguments)) + "</Arguments>\n    </Exec>\n";
}

// The task definition, as Task Scheduler exports one (its text; stored as
// UTF-16).
std::string task_definition(const ScheduledReceive& run) {
  std::vector<std::string> receive = {"receive", run.outdir, "--data",
                                      run.data,  "--relay",  run.relay};
  if (run.ca) receive.insert(receive.end(), {"--ca", *run.ca});
  return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
         "<Task version=\"1.2\" xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
         "  <RegistrationInfo>\n"
         "    <Description>Ferrolt: receives what the Deck sent, then writes the trip "
         "page.</Description>\n"
         "    <URI>\\" +
         std::string(kTaskName) +
         "</URI>\n"
         "  </RegistrationInfo>\n"
         "  <Triggers>\n"
         "    <TimeTrigger>\n"
         "      <Repetition>\n"
         "        <Interval>PT5M</Interval>\n"
         "        <StopAtDurationEnd>false</StopAtDurationEnd>\n"
         "      </Repetition>\n"
         "      <StartBoundary>2026-01-01T00:00:00</StartBoundary>\n"
         "      <Enabled>true</Enabled>\n"
         "    </TimeTrigger>\n"
         "  </Triggers>\n"
         "  <Principals>\n"
         "    <Principal id=\"Author\">\n"
         "      <LogonType>InteractiveToken</LogonType>\n"
         "      <RunLevel>LeastPrivilege</RunLevel>\n"
         "    </Principal>\n"
         "  </Principals>\n"
         "  <Settings>\n"
         "    <MultipleInstancesPolicy>IgnoreNew</MultipleInstancesPolicy>\n"
         "    <DisallowStartIfOnBatteries>false</DisallowStartIfOnBatteries>\n"
         "    <StopIfGoingOnBatteries>false</StopIfGoingOnBatteries>\n"
         "    <StartWhenAvailable>true</StartWhenAvailable>\n"
         "    <RunOnlyIfNetworkAvailable>false</RunOnlyIfNetworkAvailable>\n"
         "    <ExecutionTimeLimit>PT1H</ExecutionTimeLimit>\n"
         "    <Priority>9</Priority>\n"
         "    <Enabled>true</Enabled>\n"
         "    <Hidden>false</Hidden>\n"
         "  </Settings>\n"
         "  <Actions Context=\"Author\">\n" +
         exec_action(run.program, receive) + exec_action(run.program, {"report", run.outdir}) +
         "  </Actions>\n"
         "</Task>\n";
}

// UTF-16 little-endian with its byte order mark, as schtasks reads it.
std::string utf16_file(const std::string& text) {
  const std::wstring wide = wide_from_utf8(text);
  std::string bytes = "\xFF\xFE";
  for (const wchar_t c : wide) {
    bytes += static_cast<char>(c & 0xFF);
    bytes += static_cast<char>((c >> 8) & 0xFF);
  }
  return bytes;
}

Result<std::string> schedule_folder() {
  wchar_t* folder = nullptr;
  std::optional<std::string> found;
  if (SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_CREATE, nullptr, &folder) == S_OK &&
      folder != nullptr) {
    found = utf8_from_wide(folder) + "\\Ferrolt\\schedule";
  }
  CoTaskMemFree(folder);
  if (!found) return fail("Cannot tell where the local application data folder is.");
  return *found;
}

// Runs the system's schtasks.exe (never one found on PATH) without a window
// and waits; its exit status, or a failure when it cannot be started.
Result<DWORD> schtasks(const std::vector<std::string>& arguments) {
  wchar_t system[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return fail("Cannot tell where Windows is.");
  const std::wstring program = std::wstring(system, length) + L"\\schtasks.exe";
  std::wstring line = L"schtasks.exe " + wide_from_utf8(command_line(arguments));
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                      nullptr, nullptr, &startup, &process)) {
    return fail("Cannot run schtasks: " + windows_error_text(GetLastError()));
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 1;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hProcess);
  return status;
}

// Whether Task Scheduler knows the task. The definition kept beside is the
// record of a registration; the query catches a task removed by hand.
bool task_registered() {
  const auto queried = schtasks({"/Query", "/TN", kTaskName});
  return queried && *queried == 0;
}

}  // namespace

bool schedule_installed() {
  return task_registered();
}

Result<std::string> own_program_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) {
      return fail("Cannot tell where this program is: " + windows_error_text(GetLastError()));
    }
    if (length < buffer.size()) return utf8_from_wide(std::wstring_view(buffer.data(), length));
    buffer.resize(buffer.size() * 2);
  }
}

Result<nlohmann::json> install_schedule(const ScheduledReceive& run) {
  auto folder = schedule_folder();
  if (!folder) return folder.failure();
  if (const int error = create_directories(*folder)) {
    return fail("Cannot make the folder " + *folder + ": " + os_error_text(error));
  }
  const std::string definition_path = join_path(*folder, kDefinitionName);
  const std::string definition = utf16_file(task_definition(run));
  auto there = read_regular_file(definition_path);
  const bool same = there && *there && **there == definition;
  const bool registered = task_registered();
  nlohmann::json line{
      {"changed", !same || !registered}, {"definition", definition_path}, {"task", kTaskName}};
  if (same && registered) {
    line["task_state"] = "registered";
    return line;
  }
  if (Status put = replace_file(*folder, kDefinitionName, definition); !put) {
    return put.failure();
  }
  auto created = schtasks({"/Create", "/TN", kTaskName, "/XML", definition_path, "/F"});
  if (!created) return created.failure();
  if (*created != 0) {
    return fail("Task Scheduler did not take the task (schtasks ended with " +
                std::to_string(*created) + ").");
  }
  line["task_state"] = "registered";
  return line;
}

Result<nlohmann::json> remove_schedule() {
  auto folder = schedule_folder();
  if (!folder) return folder.failure();
  const std::string definition_path = join_path(*folder, kDefinitionName);
  auto facts = regular_file_facts(definition_path);
  const bool kept = facts && *facts;
  if (!kept && !task_registered()) return nlohmann::json{{"removed", false}};
  auto deleted = schtasks({"/Delete", "/TN", kTaskName, "/F"});
  if (!deleted) return deleted.failure();
  if (*deleted != 0) {
    // Without a definition kept, there was no task of ours to remove.
    if (!kept) return nlohmann::json{{"removed", false}};
    return fail("Task Scheduler did not remove the task (schtasks ended with " +
                std::to_string(*deleted) + ").");
  }
  if (!DeleteFileW(wide_from_utf8(definition_path).c_str()) &&
      GetLastError() != ERROR_FILE_NOT_FOUND) {
    return fail("Cannot remove " + definition_path + ": " + windows_error_text(GetLastError()));
  }
  return nlohmann::json{{"removed", true}, {"task_state", "removed"}};
}

}  // namespace ferrolt::pc
