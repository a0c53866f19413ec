DROP INDEX IF EXISTS event_outbox_held_idx;
ALTER TABLE event_outbox DROP COLUMN IF EXISTS retry_at;
ALTER TABLE event_outbox DROP COLUMN IF EXISTS entry_id;
