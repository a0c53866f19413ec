DROP TABLE IF EXISTS secret_templates;
DROP TABLE IF EXISTS approval_history;
DROP TABLE IF EXISTS servers;
DROP TYPE IF EXISTS server_status;
