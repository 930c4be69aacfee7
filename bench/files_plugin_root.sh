# Sourced by the files plug-in's whole-process benchmarks, run as root (the
# plug-in refuses root, so everything runs as $USER_NAME): makes $work under
# /srv (removed at exit) with the state root $root, which holds the plug-in
# as nodes/lumbra-files.so and a read policy approving the folder $tree, and
# sets ZORVIK_ROOT. Needs BUILD and USER_NAME. Defines as_user, and
# register_node for once registry.db exists. The caller fills $tree, then
# hands $work to $USER_NAME.
source "$(dirname "${BASH_SOURCE[0]}")/bench_common.sh"
as_user() { setpriv --reuid="$USER_NAME" --regid="$USER_NAME" --clear-groups "$@"; }

work=$(mktemp -d /srv/zorvik-files-bench-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
root=$work/root
tree=$work/tree
mkdir -p "$root/config" "$root/nodes" "$root/data" "$tree"
chmod 700 "$root" "$root/config" "$root/data"
cp "$BUILD/lib/liblumbra_files.so" "$root/nodes/lumbra-files.so"
printf '%s' "{\"schema\":1,\"bindingId\":\"bench\",\"readApproved\":true,\"shellEnabled\":false,\"approvedRoots\":[\"$tree\"]}" \
  >"$root/config/lumbra-read-policy.json"
chmod 600 "$root/config/lumbra-read-policy.json"
export ZORVIK_ROOT=$root
unset ZORVIK_DATA_DIR

# register_node <domain> <plug-in file>: its row and install record, as an
# installer writes them.
register_node() { register_node_record "$1" 1.0.0 "$2" as_user; }
