-- Each row names the entry whose change it announces, so that the relay keeps one entry's
-- rows in order and holds back only the rows of an entry whose earlier row Redis refused.
-- Rows written before this column existed have none; the relay keeps those in id order
-- among themselves.
ALTER TABLE event_outbox ADD COLUMN entry_id UUID;
-- A row its stream refused (a key of another type, say) is tried again no earlier than
-- this; until it is sent, its entry's later rows wait behind it.
ALTER TABLE event_outbox ADD COLUMN retry_at TIMESTAMPTZ;

-- The relay's look for entries held back by a refused row.
CREATE INDEX event_outbox_held_idx ON event_outbox (entry_id) WHERE sent_at IS NULL AND retry_at IS NOT NULL;
