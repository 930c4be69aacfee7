# Sourced by the files plug-in's whole-process benchmarks, run as root (the
# plug-in refuses root, so everything runs as $USER_NAME): makes $work under
# /srv (removed at exit) with the state root $root, which holds the plug-in
# as nodes/lumbra-files.so and a read policy approving the folder $tree, and
# sets ZORVIK_ROOT. Needs BUILD and USER_NAME. Defines as_user, and
# register_node for once registry.db exists. The caller fills $tree, then
# hands $work to $USER_NAME.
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
register_node() {
  local now sha
  now=$(date -u +%Y-%m-%dT%H:%M:%SZ)
  sha=$(sha256sum "$2" | cut -d' ' -f1)
  as_user sqlite3 "$root/data/registry.db" \
    "INSERT INTO nodes (domain, version, abi_version, path, source, enabled, installed_at, updated_at)
       VALUES ('$1', '1.0.0', 1, '$2', 'ota', 1, '$now', '$now');
     INSERT INTO node_install_records (domain, sha256, publisher, signers_json, trust_list_version_at_install, recorded_at)
       VALUES ('$1', '$sha', '', '[]', 0, '$now');"
}
