-- Change events waiting for their stream. A row is written in the same transaction as
-- the change it announces, so a committed change always has its announcement; the relay
-- appends unsent rows to their streams in id order and marks them sent. Sent rows are
-- removed after the retention period.
CREATE TABLE event_outbox (
    id          BIGSERIAL   PRIMARY KEY,
    topic       TEXT        NOT NULL,
    message_id  UUID        NOT NULL,
    -- The message's JSON form, appended to the stream unchanged on every attempt, so its
    -- message id lets a consumer drop a repeat.
    data        TEXT        NOT NULL,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    sent_at     TIMESTAMPTZ,
    attempts    INTEGER     NOT NULL DEFAULT 0,
    last_error  TEXT
);

-- The relay's scan: unsent rows in creation order.
CREATE INDEX event_outbox_unsent_idx ON event_outbox (id) WHERE sent_at IS NULL;
-- The retention sweep.
CREATE INDEX event_outbox_sent_at_idx ON event_outbox (sent_at) WHERE sent_at IS NOT NULL;
