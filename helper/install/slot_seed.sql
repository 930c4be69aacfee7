-- The slot table as the agent's schema version 3 creates it, with slot "a"
-- active and nothing pending. Two pages of 4,096 bytes, rollback journal,
-- user_version 0: the agent migrates it from there.
PRAGMA page_size = 4096;
PRAGMA journal_mode = delete;
CREATE TABLE agent_slots (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  active_slot TEXT NOT NULL,
  active_version TEXT NOT NULL,
  pending_slot TEXT,
  pending_version TEXT,
  pending_deadline TEXT,
  boot_attempts INTEGER NOT NULL DEFAULT 0,
  updated_at TEXT NOT NULL,
  device_id TEXT NOT NULL,
  project_id TEXT,
  fleet_id TEXT
);
INSERT INTO agent_slots (id, active_slot, active_version, pending_slot, pending_version, pending_deadline,
                         boot_attempts, updated_at, device_id, project_id, fleet_id)
  VALUES (1, 'a', '0.0.0', NULL, NULL, NULL, 0, '2026-08-23T00:00:00Z', 'pending', NULL, NULL);
