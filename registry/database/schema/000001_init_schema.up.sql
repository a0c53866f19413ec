-- The catalogue: entries, their review decisions and their secret templates.
--
-- Times are timestamptz. The statements write timezone('utc', now()), a UTC wall-clock
-- value that becomes exact only in a UTC session; the registry's connections set
-- TimeZone=UTC at session start. Defaults use now(), which is exact in any session.

-- Review status of an entry. New entries wait for review as 'pending'.
CREATE TYPE server_status AS ENUM ('pending', 'approved', 'rejected');

CREATE TABLE servers (
    id                   UUID          NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    name                 TEXT          NOT NULL,
    description          TEXT          NOT NULL DEFAULT '',
    status               server_status NOT NULL DEFAULT 'pending',
    registry_url         TEXT          NOT NULL DEFAULT '',
    registry_source      TEXT          NOT NULL DEFAULT '',
    version              TEXT          NOT NULL DEFAULT '',
    packages             JSONB,
    created_at           TIMESTAMPTZ   DEFAULT now(),
    updated_at           TIMESTAMPTZ   DEFAULT now(),
    deleted_at           TIMESTAMPTZ,
    created_by           TEXT          NOT NULL DEFAULT '',
    groups               TEXT[],
    protocol_version     TEXT          NOT NULL,
    is_korvane_instance  BOOLEAN       NOT NULL DEFAULT false,
    requires_secrets     BOOLEAN       NOT NULL DEFAULT false,
    remote_url           TEXT,
    published_at         TIMESTAMPTZ,
    is_latest            BOOLEAN       NOT NULL DEFAULT false,
    release_date         TIMESTAMPTZ,
    package              JSONB,
    changelog            TEXT,
    external_id          TEXT,
    secrets_required_for TEXT,
    adapters             TEXT[]
);

-- One live entry per name; soft-deleted entries keep theirs. The insert's
-- ON CONFLICT (name) WHERE deleted_at IS NULL names this index. It also serves exact
-- name lookups and the listing's ORDER BY name.
CREATE UNIQUE INDEX servers_live_name_key ON servers (name) WHERE deleted_at IS NULL;

-- English full-text search on the description of live entries (the list and search
-- statements use the same expression).
CREATE INDEX servers_live_description_fts_idx ON servers
    USING GIN (to_tsvector('english', description)) WHERE deleted_at IS NULL;

-- Lookup of a live entry by its identifier in an outside registry.
CREATE INDEX servers_live_external_id_idx ON servers (external_id)
    WHERE deleted_at IS NULL AND external_id IS NOT NULL;

-- No foreign key to servers: decisions and templates are kept for any identifier the
-- service is given, and entries are never removed (only soft-deleted).
CREATE TABLE approval_history (
    id          UUID          NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    server_id   UUID          NOT NULL,
    status      server_status NOT NULL,
    comments    TEXT,
    reviewer    TEXT          NOT NULL,
    created_at  TIMESTAMPTZ   NOT NULL
);

-- History of one entry, newest first.
CREATE INDEX approval_history_server_created_idx ON approval_history (server_id, created_at DESC);

CREATE TABLE secret_templates (
    id          UUID        NOT NULL DEFAULT gen_random_uuid() PRIMARY KEY,
    server_id   UUID        NOT NULL,
    name        TEXT        NOT NULL,
    description TEXT,
    secrets     JSONB       NOT NULL DEFAULT 'null',
    created_at  TIMESTAMPTZ DEFAULT now(),
    updated_at  TIMESTAMPTZ DEFAULT now(),
    -- Named by the upsert's ON CONFLICT (server_id, name); also serves the lookup of an
    -- entry's templates in name order.
    CONSTRAINT secret_templates_server_id_name_key UNIQUE (server_id, name)
);
