#!/usr/bin/env bash
# The files of the source package: those git tracks that R CMD build keeps,
# that is, neither the file nor a folder it lies in matches a pattern of
# .Rbuildignore (Perl regular expressions, without regard to case, as R
# reads them). A benchmark or a tool changed is then no reason to build the
# package again.
#   tools/package-files.sh
set -euo pipefail
cd "$(dirname "$0")/.."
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
