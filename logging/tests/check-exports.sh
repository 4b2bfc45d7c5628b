#!/bin/sh
# Usage: check-exports.sh LIBRARY
# Checks that LIBRARY is an ELF shared object, that it exports LogManager, MessageLogger and
# Loggable, and that every symbol it defines for others is one of SonavelLogging's.
set -eu
lib=${1:?usage: check-exports.sh LIBRARY}
case "$(od -An -tx1 -j16 -N1 "$lib" | tr -d ' ')" in
  03) ;;
  *) echo "not an ELF shared object: $lib" >&2; exit 1 ;;
esac
syms=$(nm -D --defined-only -C "$lib" | awk '{ $1=""; $2=""; sub(/^  /, ""); print }')
for want in 'SonavelLogging::LogManager::shared()' 'SonavelLogging::LogManager::setLogger(' \
            'SonavelLogging::MessageLogger::log(' 'vtable for SonavelLogging::MessageLogger' \
            'typeinfo for SonavelLogging::Loggable' 'SonavelLogging::NSErrorLoggable::NSErrorLoggable(' \
            'SonavelLogging::message'; do
  if ! printf '%s\n' "$syms" | grep -qF "$want"; then
    echo "missing export: $want" >&2; exit 1
  fi
done
stray=$(printf '%s\n' "$syms" | grep -v 'SonavelLogging::' | grep -vE '^(_init|_fini|_edata|_end|__bss_start)$' || true)
if [ -n "$stray" ]; then
  echo "symbols outside SonavelLogging are exported:" >&2
  printf '%s\n' "$stray" >&2
  exit 1
fi
echo "ok: $(printf '%s\n' "$syms" | wc -l) exported symbols, all SonavelLogging"
