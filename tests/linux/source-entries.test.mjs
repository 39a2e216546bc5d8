// Where apt knows no source entry for "apt-get source", add_source_entries
// (scripts/lib.sh) derives deb-src entries from the machine's deb entries. Here
// apt's configuration is a directory of our own, so the machine's apt stays
// untouched.
import assert from "node:assert/strict";
import { execFileSync, spawnSync } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

// Each test runs a shell function on a few small files, in well under a
// second; one that hangs fails after this long instead of holding the run.
const timeout = 30_000;

const lib = fileURLToPath(new URL("../../scripts/lib.sh", import.meta.url));

// An apt configuration rooted in a temporary directory, with the given files in etc/.
function aptRoot(files) {
  const root = mkdtempSync(path.join(tmpdir(), "veltrix-apt-"));
  mkdirSync(path.join(root, "etc/sources.list.d"), { recursive: true });
  mkdirSync(path.join(root, "etc/apt.conf.d"));
  mkdirSync(path.join(root, "lists/partial"), { recursive: true });
  mkdirSync(path.join(root, "cache"));
  for (const [name, text] of Object.entries(files)) writeFileSync(path.join(root, "etc", name), text);
  const config = path.join(root, "apt.conf");
  writeFileSync(config, `Dir::Etc "${root}/etc"; Dir::State::Lists "${root}/lists"; Dir::Cache "${root}/cache";\n`);
  return { root, env: { ...process.env, APT_CONFIG: config } };
}

function addSourceEntries({ env }) {
  return spawnSync("bash", ["-euo", "pipefail", "-c", `source '${lib}'; add_source_entries`], { env, encoding: "utf8" });
}

const written = ({ root }, extension) => {
  const file = path.join(root, `etc/sources.list.d/veltrix-deb-src.${extension}`);
  return existsSync(file) ? readFileSync(file, "utf8") : undefined;
};

const signedBy = "Signed-By:\n -----BEGIN PGP PUBLIC KEY BLOCK-----\n .\n mQINBGPL\n -----END PGP PUBLIC KEY BLOCK-----\n";

test("each enabled deb entry gets a deb-src twin in its own format; comments, deb-src and disabled entries none", { timeout }, () => {
  const apt = aptRoot({
    "sources.list": [
      "# deb http://commented.test/debian bookworm main",
      "deb [signed-by=/usr/share/keyrings/mirror.gpg arch=amd64] http://mirror.test/debian bookworm main contrib",
      "deb-src http://sources.test/debian bookworm main",
      "  deb http://proxy.test:3142/debian bookworm-updates main",
      "",
    ].join("\n"),
    "sources.list.d/machine.sources": [
      "# a snapshot of the archive",
      "Types: deb",
      "URIs: http://snapshot.test/archive/debian/20250520T000000Z",
      "Suites: bookworm bookworm-updates",
      "Components: main",
      "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg",
      "",
      "Types: deb deb-src",
      "URIs: http://both.test/debian",
      "Suites: bookworm",
      "Components: main",
      "",
      "Types: deb",
      "Enabled: no",
      "URIs: http://disabled.test/debian",
      "Suites: bookworm",
      "Components: main",
      "",
    ].join("\n"),
    "sources.list.d/inline-key.sources": `Types: deb\nURIs: http://keyed.test/debian\n# inside a stanza\nSuites: bookworm\nComponents: main\n${signedBy}`,
    "sources.list.d/ignored.list.disabled": "deb http://ignored.test/debian bookworm main\n",
  });
  const result = addSourceEntries(apt);
  assert.equal(result.status, 0, result.stderr);

  assert.equal(
    written(apt, "list"),
    "deb-src [signed-by=/usr/share/keyrings/mirror.gpg arch=amd64] http://mirror.test/debian bookworm main contrib\n" +
      "deb-src http://proxy.test:3142/debian bookworm-updates main\n",
  );
  assert.equal(
    written(apt, "sources"),
    `Types: deb-src\nURIs: http://keyed.test/debian\nSuites: bookworm\nComponents: main\n${signedBy}\n` +
      "Types: deb-src\nURIs: http://snapshot.test/archive/debian/20250520T000000Z\nSuites: bookworm bookworm-updates\n" +
      "Components: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n",
  );

  // apt reads the result beside the machine's own entries, and a second run
  // derives the same entries, not entries of its own earlier ones.
  execFileSync("apt-get", ["indextargets"], { env: apt.env, stdio: "ignore" });
  const again = addSourceEntries(apt);
  assert.equal(again.status, 0, again.stderr);
  assert.equal(written(apt, "list").split("\n").length, 3);
  assert.equal(written(apt, "sources").match(/^Types:/gm).length, 2);
});
