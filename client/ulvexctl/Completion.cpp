/*
 * Works out which words could come next on a half-typed ulvexctl command line, and supplies the
 * shell scripts that ask for them. completionsFor replays the words before the cursor against the
 * CLI11 tree without parsing them, tracking the level reached, an option still waiting for its
 * value and the number of positionals passed. That state picks the source of candidates, which
 * matching then filters by what is typed so far. The tree is read, never changed, so a
 * subcommand's options must have been added beforehand for their names and values to be found.
 */
#include "Completion.h"

#include <CLI/CLI.hpp>
#include <algorithm>

#include "Command.h"
#include "protocol/UlvexHelperProtocol.h"

namespace ulvex::ctl {
namespace {

// Both markers are written out again as case labels in the three scripts below, so a change here
// must be made there too.
constexpr const char* filesMarker = "__files__";
constexpr const char* directoriesMarker = "__dirs__";

// The option of this level or of a level above it (options fall through) named by `word`
// ("--timeout", "-o", "--timeout=5").
const CLI::Option* optionNamed(const CLI::App* level, std::string word) {
    // Drops an attached value, so "--timeout=5" is looked up as "--timeout".
    if (auto equals = word.find('='); equals != std::string::npos) word.resize(equals);
    // The search goes outwards from the innermost level, so a subcommand's own option wins over
    // one of the same name above it.
    for (; level != nullptr; level = level->get_parent())
        for (const auto* option : level->get_options()) {
            for (const auto& name : option->get_lnames())
                if (word == "--" + name) return option;
            for (const auto& name : option->get_snames())
                if (word == "-" + name) return option;
        }
    return nullptr;
}

const CLI::App* subcommandNamed(const CLI::App* level, const std::string& word) {
    // The empty filter makes CLI11 return every defined subcommand; without an argument it would
    // return those a parse had chosen, and no parse happens here.
    for (const auto* sub : level->get_subcommands({}))
        if (sub->get_name() == word) return sub;
    return nullptr;
}

// What a value of `option` can be.
std::vector<std::string> valuesOf(const CLI::Option* option) {
    // The path types are told by the type name on the option. An option with neither a path type
    // nor a choice list yields nothing, so the shell offers nothing for it.
    if (option->get_type_name() == "FILE") return {filesMarker};
    if (option->get_type_name() == "DIR") return {directoriesMarker};
    if (const auto* choices = choicesOf(option)) return *choices;
    return {};
}

std::vector<std::string> optionNames(const CLI::App* level) {
    std::vector<std::string> names;
    // Positionals have neither long nor short names and so add nothing here.
    for (; level != nullptr; level = level->get_parent())
        for (const auto* option : level->get_options()) {
            for (const auto& name : option->get_lnames())
                names.push_back("--" + name);
            for (const auto& name : option->get_snames())
                names.push_back("-" + name);
        }
    return names;
}

// The candidates that start with `prefix`, each once, in the tree's order.
std::vector<std::string> matching(const std::vector<std::string>& candidates,
                                  const std::string& prefix) {
    std::vector<std::string> kept;
    // A marker passes whatever was typed, since it stands for paths the shell will filter itself:
    // "no" would never match "__files__". The search in kept drops a name that both a level and
    // its parent define.
    for (const auto& candidate : candidates)
        if ((candidate == filesMarker || candidate == directoriesMarker ||
             candidate.starts_with(prefix)) &&
            std::find(kept.begin(), kept.end(), candidate) == kept.end())
            kept.push_back(candidate);
    return kept;
}

}  // namespace

std::vector<std::string> completionsFor(const CLI::App& cli,
                                        const std::vector<std::string>& words) {
    if (words.empty()) return {};
    // A word being typed in quotes ("WPA3 P): what is inside them so far.
    std::string current = words.back();
    // Candidates carry no quotes, so an opening one left in place would make every prefix test
    // fail.
    if (!current.empty() && (current.front() == '"' || current.front() == '\''))
        current.erase(0, 1);
    const CLI::App* level = &cli;
    const CLI::Option* awaitingValue = nullptr;
    std::size_t positional = 0;
    bool optionsEnded = false;
    bool help = false;  // `help TOPIC...`: the topic is a path of subcommands
    // Stops before the last word, which is the one being completed and must not change the state.
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        const std::string& word = words[i];
        // The word after an option that takes a value is skipped whatever it looks like: in
        // "--timeout 5 hardkill", 5 is not counted as a positional, so hardkill can still select
        // its subcommand.
        if (awaitingValue != nullptr) {
            awaitingValue = nullptr;
            continue;
        }
        if (!optionsEnded && word == "--") {
            optionsEnded = true;
            continue;
        }
        // A lone "-" is not an option and falls through to count as a positional.
        if (!optionsEnded && word.starts_with("-") && word != "-") {
            const auto* option = optionNamed(level, word);
            // Flags expect no value, and "--timeout=5" already carries its own, so neither claims
            // the next word. An unknown option is passed over in the same way.
            if (option != nullptr && option->get_expected_max() > 0 &&
                word.find('=') == std::string::npos)
                awaitingValue = option;
            continue;
        }
        if (level == &cli && positional == 0 && !help && word == "help") {
            help = true;
            continue;
        }
        // Descent ends at the first positional, so a later value that happens to equal a
        // subcommand's name does not change the level.
        if (positional == 0) {
            if (const auto* sub = subcommandNamed(level, word)) {
                level = sub;
                continue;
            }
        }
        ++positional;
    }
    // Comes before the dash test, so a value starting with "-" is not answered with option names.
    if (awaitingValue != nullptr) return matching(valuesOf(awaitingValue), current);
    if (current.starts_with("-") && !optionsEnded && !help)
        return matching(optionNames(level), current);

    std::vector<std::string> candidates;
    if (positional == 0)
        for (const auto* sub : level->get_subcommands({}))
            candidates.push_back(sub->get_name());
    // Offered under the same conditions in which the loop above recognises it.
    if (level == &cli && positional == 0 && !help) candidates.push_back("help");
    if (help) return matching(candidates, current);
    // Past the selector the candidate list stays empty, so nothing is suggested for the arguments.
    if (level->get_name() == "call" && level->get_parent() == &cli) {
        // The selector; its arguments are typed by the table and not guessed.
        if (positional == 0)
            for (const auto& method : protocol::methods())
                candidates.emplace_back(method.name);
        return matching(candidates, current);
    }
    std::size_t index = 0;
    // index counts positionals alone and advances on each one, matched or not. With positional at
    // 1, the first is compared as 0 and skipped, the second as 1 and used, the third as 2 and
    // skipped.
    for (const auto* option : level->get_options()) {
        if (!option->get_positional() || option->nonpositional()) continue;
        if (index++ != positional) continue;
        auto values = valuesOf(option);
        candidates.insert(candidates.end(), values.begin(), values.end());
    }
    return matching(candidates, current);
}

// Any name other than zsh or fish gets the bash script, so the caller has to reject unknown
// shells.
std::string completionScript(const std::string& shell) {
    if (shell == "zsh")
        return R"script(#compdef ulvexctl
# zsh completion for ulvexctl: the client itself says what fits (ulvexctl __complete WORDS...).
# Installed in a directory of $fpath, or: source <(ulvexctl completion zsh)
_ulvexctl() {
  local program=${(e)words[1]}
  local -a candidates
  candidates=("${(@f)$("$program" __complete "${(@)words[2,CURRENT]}" 2>/dev/null)}")
  case ${candidates[1]-} in
    __files__) _files ;;
    __dirs__) _files -/ ;;
    *) (( ${#candidates} )) && [[ -n ${candidates[1]} ]] && compadd -- "${candidates[@]}" ;;
  esac
}
if [[ $zsh_eval_context[-1] == loadautofunc ]]; then
  _ulvexctl "$@"
else
  compdef _ulvexctl ulvexctl
  # And through every variable that holds this program now ($ctl, as the README sets it).
  () {
    local name
    for name in ${(k)parameters[(R)scalar*]}; do
      [[ ${(P)name} == (*/|)ulvexctl ]] && compdef _ulvexctl "\$$name" "\${$name}"
    done
  }
fi
)script";
    if (shell == "fish")
        return R"script(# fish completion for ulvexctl: the client itself says what fits (ulvexctl __complete
# WORDS...). Installed in a fish completions directory, or: ulvexctl completion fish | source
function __ulvexctl_complete
    set -l words (commandline -opc)
    set -l program $words[1]
    # Called through a variable ($ctl): its value.
    if string match -qr '^\$[A-Za-z_][A-Za-z0-9_]*$' -- $program
        set -l name (string sub -s 2 -- $program)
        set program $$name
    end
    set -l candidates ($program __complete $words[2..-1] (commandline -ct) 2>/dev/null)
    switch "$candidates[1]"
        case __files__ __dirs__
            __fish_complete_path (commandline -ct)
        case '*'
            printf '%s\n' $candidates
    end
end
complete -c ulvexctl -f -a '(__ulvexctl_complete)'
)script";
    // Words are glued back by the gap before them in COMP_LINE: "a:b", split by bash into three,
    // has gaps of 0 and becomes one word again. Since bash replaces just the part after the last
    // colon, the candidate "a:bc" is then cut by the prefix "a:" and returned as "bc".
    return R"script(# bash completion for ulvexctl: the client itself says what fits (ulvexctl __complete
# WORDS...). Installed in bash-completion's directory, or: eval "$(ulvexctl completion bash)"
_ulvexctl() {
  local program=${COMP_WORDS[0]} words candidates
  # Called through a variable ($ctl, ${ctl}): its value.
  if [[ $program =~ ^\$\{?([A-Za-z_][A-Za-z0-9_]*)\}?$ ]]; then
    program=${!BASH_REMATCH[1]}
  fi
  [[ $program == "~/"* ]] && program=$HOME/${program#"~/"}
  # The words up to the cursor's, quoted ones whole. bash splits a word at colons and equals
  # signs too: what touches the word before it in the line goes back into it (a selector).
  local i pos=0 word rest trimmed gap
  words=()
  for ((i = 0; i <= COMP_CWORD; i++)); do
    word=${COMP_WORDS[i]}
    rest=${COMP_LINE:pos}
    trimmed=${rest#"${rest%%[![:space:]]*}"}
    gap=$((${#rest} - ${#trimmed}))
    pos=$((pos + gap + ${#word}))
    ((i == 0)) && continue
    if ((gap == 0 && ${#words[@]} > 0)); then
      words[${#words[@]}-1]+=$word
    else
      words+=("$word")
    fi
  done
  [[ ${#words[@]} -eq 0 ]] && words=("")
  local current=${words[${#words[@]}-1]}
  local IFS=$'\n'
  candidates=($("$program" __complete "${words[@]}" 2>/dev/null))
  case ${candidates[0]-} in
    __files__) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -f -- "$current")) ;;
    __dirs__) compopt -o filenames 2>/dev/null; COMPREPLY=($(compgen -d -- "$current")) ;;
    *)
      # bash splits the word at colons: each candidate without what precedes the last one;
      # and a choice with a space in it ("WPA3 Personal") is one word, quoted.
      local before="" candidate
      [[ $current == *:* && $COMP_WORDBREAKS == *:* ]] && before=${current%"${current##*:}"}
      COMPREPLY=()
      for candidate in "${candidates[@]}"; do
        candidate=${candidate#"$before"}
        [[ $candidate == *[[:space:]]* && $current != [\"\']* ]] &&
          candidate=$(printf '%q' "$candidate")
        COMPREPLY+=("$candidate")
      done ;;
  esac
}
complete -F _ulvexctl ulvexctl
# And through every variable that holds this program now ($ctl, as the README sets it).
for __ulvexctl_name in $(compgen -v); do
  case ${!__ulvexctl_name-} in
    ulvexctl | */ulvexctl) complete -F _ulvexctl "\$$__ulvexctl_name" "\${$__ulvexctl_name}" ;;
  esac
done
unset __ulvexctl_name
)script";
}

}  // namespace ulvex::ctl
