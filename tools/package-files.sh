#!/usr/bin/env bash
# The files of the source package: those git tracks that R CMD build keeps,
# that is, neither the file nor a folder it lies in matches a pattern of
# .Rbuildignore (Perl regular expressions, without regard to case, as R
# reads them). A benchmark or a tool changed is then no reason to build the
# package again. Given a file, writes the list there, only where it differs
# from the list already there, so that the file's date says when a file was
# added or removed.
#   tools/package-files.sh [FILE]
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 0 ]; then
  mkdir -p "$(dirname "$1")"
  "$0" >"$1.new"
  cmp -s "$1.new" "$1" 2>/dev/null && rm -f "$1.new" || mv "$1.new" "$1"
  exit 0
fi
git ls-files | perl -ne '
  BEGIN {
    open my $in, "<", ".Rbuildignore" or die ".Rbuildignore: $!\n";
    @ignored = grep { length } map { chomp; $_ } <$in>;
  }
  chomp;
  my $path = "";
  for my $part (split m{/}) {
    $path = length $path ? "$path/$part" : $part;
    for my $pattern (@ignored) { next LINE if $path =~ /$pattern/i }
  }
  print "$_\n";'
